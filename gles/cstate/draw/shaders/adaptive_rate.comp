#version 320 es
// The rate pass of adaptive shading.  MODE 0: colour only; 1: colour and
// the stored coverage mask; 2: colour and a stencil texture, whose
// coverage is also stored as the mask.  Each invocation covers 2 x 4
// pixels, so a work group of 8 x 8 covers 16 x 32 pixels: 2 x 4 tiles of
// 8 x 8 pixels or 1 x 2 tiles of 16 x 16.
#ifndef MODE
#define MODE 0
#endif
precision highp float;
precision highp int;
layout(local_size_x = 8, local_size_y = 8, local_size_z = 1) in;

layout(binding = 0) uniform highp sampler2D colour_image;
// GLSL ES names no 8-bit image format; the driver binds the R8UI rate
// image to a 32-bit unsigned view, of which the low byte is the texel.
layout(r32ui, binding = 0) uniform highp uimage2D rate_image;
#if MODE == 1
layout(binding = 1) uniform highp usampler2D mask_texture;
#elif MODE == 2
layout(binding = 1) uniform highp usampler2D stencil_image;
layout(r32ui, binding = 1) writeonly uniform highp uimage2D mask_image;
uniform vec2 offset2[8];
#endif

uniform float sensitivity;
uniform uint flip;
uniform uint tile_size;
uniform uint shading_rate_image_height;
uniform uvec2 dimensions_vrspass;
uniform uvec4 valid_shading_rate_coordinates;
uniform vec2 offset[11];
uniform float threshold_weights[4];

shared uint sum_dx[8];
shared uint sum_dy[8];
shared uint sum_luma[8];
shared uint tile_done[8];
#if MODE == 2
shared uint sum_stencil[8];
#endif

const uint kCoarsest = 10u;

float Luma(vec2 uv)
{
    vec3 c = texture(colour_image, uv).rgb;
    return dot(c, vec3(0.299, 0.587, 0.114));
}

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

ivec2 RateTexel(uvec2 tile)
{
    uint row = flip == 1u ? shading_rate_image_height - 1u - tile.y : tile.y;
    return ivec2(int(tile.x), int(row));
}

void main()
{
    uvec2 local = gl_LocalInvocationID.xy;
    bool small_tiles = tile_size == 8u;
    uvec2 tile_in_group = small_tiles ? (local >> uvec2(2u, 1u)) : (local >> uvec2(3u, 2u));
    uint index = small_tiles ? tile_in_group.y * 2u + tile_in_group.x : tile_in_group.y;
    uvec2 within = small_tiles ? (local & uvec2(3u, 1u)) : (local & uvec2(7u, 3u));
    bool finaliser = within == uvec2(0u);
    uvec2 tiles_per_group = small_tiles ? uvec2(2u, 4u) : uvec2(1u, 2u);
    uvec2 tile = gl_WorkGroupID.xy * tiles_per_group + tile_in_group;
    bool valid = all(greaterThanEqual(tile, valid_shading_rate_coordinates.xy)) &&
                 all(lessThan(tile, valid_shading_rate_coordinates.zw));
    uint pixels = tile_size * tile_size;

    if (local == uvec2(0u)) {
        for (uint i = 0u; i < 8u; ++i) {
            sum_dx[i] = 0u;
            sum_dy[i] = 0u;
            sum_luma[i] = 0u;
            tile_done[i] = 0u;
#if MODE == 2
            sum_stencil[i] = 0u;
#endif
        }
    }
    barrier();

    vec2 base = vec2(gl_WorkGroupID.xy * uvec2(16u, 32u) + local * uvec2(2u, 4u)) / vec2(dimensions_vrspass);
#if MODE == 1
    if (valid && finaliser && texelFetch(mask_texture, ivec2(tile), 0).r == pixels) {
        imageStore(rate_image, RateTexel(tile), uvec4(kCoarsest));
        tile_done[index] = 1u;
    }
    barrier();
#elif MODE == 2
    if (valid) {
        uint stencil = 0u;
        for (int i = 0; i < 8; ++i) {
            stencil += texture(stencil_image, base + offset2[i]).r;
        }
        atomicAdd(sum_stencil[index], stencil);
    }
    barrier();
    if (valid && finaliser) {
        imageStore(mask_image, ivec2(tile), uvec4(sum_stencil[index]));
        if (sum_stencil[index] == pixels) {
            imageStore(rate_image, RateTexel(tile), uvec4(kCoarsest));
            tile_done[index] = 1u;
        }
    }
    barrier();
#endif
    bool working = valid && tile_done[index] == 0u;

    if (working) {
        float l[11];
        for (int i = 0; i < 11; ++i) {
            l[i] = Luma(base + offset[i]);
        }
        vec4 a = vec4(l[0], l[1], l[2], l[3]);
        vec4 b = vec4(l[5], l[6], l[7], l[8]);
        vec3 c = vec3(l[4], l[9], l[10]);
        vec4 dx = abs(vec4(a.y, c.x, b.y, c.y) - vec4(a.x, a.w, b.x, b.w));
        vec4 dy = abs(vec4(a.z, b.y, b.z, c.z) - vec4(a.x, a.w, b.x, b.w));
        vec4 ab = a + b;
        atomicAdd(sum_luma[index], uint(255.0 * (ab.x + ab.y + ab.z + ab.w)));
        atomicAdd(sum_dx[index], uint(1000000.0 * dot(dx, dx)));
        atomicAdd(sum_dy[index], uint(1000000.0 * dot(dy, dy)));
    }
    barrier();

    if (working && finaliser) {
        float area = float(pixels);
        float avg_dx = 0.001 * sqrt(float(sum_dx[index]) / area * 2.0);
        float avg_dy = 0.001 * sqrt(float(sum_dy[index]) / area * 2.0);
        float avg_luma = float(sum_luma[index]) / area / 255.0;
        float t = sensitivity * (avg_luma + 0.15);
        ivec2 texel = RateTexel(tile);
        uint previous = imageLoad(rate_image, texel).r;
        uint x_level = Level((previous >> 2u) & 3u, avg_dx, t);
        uint y_level = Level(previous & 3u, avg_dy, t);
        imageStore(rate_image, texel, uvec4((x_level << 2u) | y_level));
    }
}
