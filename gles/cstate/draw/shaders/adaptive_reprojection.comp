#version 320 es
// The reprojection pass of adaptive shading: one invocation per 8 x 8
// tile finds where the tile's centre was in the previous frame and sets
// its rate from that frame's statistics.
precision highp float;
precision highp int;
layout(local_size_x = 8, local_size_y = 8, local_size_z = 1) in;

layout(binding = 0) uniform highp sampler2D depth_texture;
// GLSL ES names no 8-bit image format; the driver binds the R8UI rate
// image to a 32-bit unsigned view, of which the low byte is the texel.
layout(r32ui, binding = 0) uniform highp uimage2D rate_image;
layout(rgba16f, binding = 1) readonly uniform highp image2D luminance_error;

uniform float sensitivity;
uniform uint flip;
uniform uint shading_rate_image_height;
uniform uvec2 dimensions_vrspass;
uniform uvec4 valid_shading_rate_coordinates;
uniform float threshold_weights[4];
uniform mat4 reproject_matrix;

const float kEdge = 0.1;

uint Level(uint level, float err, float t)
{
    if (level == 0u) {
        return err < threshold_weights[2] * t ? 1u : 0u;
    }
    if (level == 1u) {
        if (err < threshold_weights[0] * t) {
            return 2u;
        }
        return err > threshold_weights[3] * t ? 0u : 1u;
    }
    if (level == 2u) {
        return err > threshold_weights[1] * t ? 1u : 2u;
    }
    return 0u;
}

uint MovedLevel(float err, float t)
{
    if (err >= t) {
        return 0u;
    }
    return 2.13 * err < t ? 2u : 1u;
}

void main()
{
    uvec2 tile = gl_GlobalInvocationID.xy;
    if (any(lessThan(tile, valid_shading_rate_coordinates.xy)) ||
        any(greaterThanEqual(tile, valid_shading_rate_coordinates.zw)) ||
        any(greaterThanEqual(ivec2(tile), imageSize(rate_image)))) {
        return;
    }
    ivec2 texel = ivec2(int(tile.x), int(flip == 1u ? shading_rate_image_height - 1u - tile.y : tile.y));
    vec2 size = vec2(dimensions_vrspass);
    vec2 st = vec2(tile * 8u + 4u) / size;
    float depth = texture(depth_texture, st).r;
    vec4 p = reproject_matrix * vec4(st * 2.0 - 1.0, depth * 2.0 - 1.0, 1.0);
    p /= p.w;
    ivec2 previous = ivec2((p.xy + 1.0) / 2.0 * size);
    if (any(lessThan(previous, ivec2(0))) || any(greaterThanEqual(previous, ivec2(dimensions_vrspass)))) {
        imageStore(rate_image, texel, uvec4(0u));
        return;
    }
    ivec2 previous_tile = previous / 8;
    vec4 e = imageLoad(luminance_error, previous_tile);
    if (e.w > kEdge) {
        imageStore(rate_image, texel, uvec4(0u));
        return;
    }
    uint rate;
    if (previous_tile == ivec2(tile)) {
        float t = sensitivity * (e.z + 0.15);
        uint current = imageLoad(rate_image, texel).r;
        rate = (Level((current >> 2u) & 3u, e.x, t) << 2u) | Level(current & 3u, e.y, t);
    } else {
        float t = sensitivity * 0.5 * (e.z + 0.15);
        rate = (MovedLevel(e.x, t) << 2u) | MovedLevel(e.y, t);
    }
    imageStore(rate_image, texel, uvec4(rate));
}
