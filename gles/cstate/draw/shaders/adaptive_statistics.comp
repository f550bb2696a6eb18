#version 320 es
// The statistics pass of adaptive shading: per tile the average horizontal
// and vertical luminance differences, the average luminance and whether
// the tile holds an edge, for a later reprojection.  The work-group layout
// is the rate pass's.
precision highp float;
precision highp int;
layout(local_size_x = 8, local_size_y = 8, local_size_z = 1) in;

layout(binding = 0) uniform highp sampler2D colour_image;
layout(rgba16f, binding = 1) writeonly uniform highp image2D luminance_error;

uniform uint flip;
uniform uint tile_size;
uniform uvec2 dimensions_vrspass;
uniform uvec4 valid_shading_rate_coordinates;
uniform vec2 offset[11];

shared uint sum_dx[8];
shared uint sum_dy[8];
shared uint sum_luma[8];
shared uint edges[8];

const float kEdge = 0.12;

float Luma(vec2 uv)
{
    vec3 c = pow(texture(colour_image, uv).rgb, vec3(1.0 / 1.6));
    return dot(c, vec3(0.299, 0.587, 0.114));
}

void main()
{
    uvec2 local = gl_LocalInvocationID.xy;
    bool small_tiles = tile_size == 8u;
    uvec2 tile_in_group = small_tiles ? (local >> uvec2(2u, 1u)) : (local >> uvec2(3u, 2u));
    uint index = small_tiles ? tile_in_group.y * 2u + tile_in_group.x : tile_in_group.y;
    uvec2 within = small_tiles ? (local & uvec2(3u, 1u)) : (local & uvec2(7u, 3u));
    uvec2 tiles_per_group = small_tiles ? uvec2(2u, 4u) : uvec2(1u, 2u);
    uvec2 tile = gl_WorkGroupID.xy * tiles_per_group + tile_in_group;
    bool valid = all(greaterThanEqual(tile, valid_shading_rate_coordinates.xy)) &&
                 all(lessThan(tile, valid_shading_rate_coordinates.zw));

    if (local == uvec2(0u)) {
        for (uint i = 0u; i < 8u; ++i) {
            sum_dx[i] = 0u;
            sum_dy[i] = 0u;
            sum_luma[i] = 0u;
            edges[i] = 0u;
        }
    }
    barrier();

    if (valid) {
        vec2 base = vec2(gl_WorkGroupID.xy * uvec2(16u, 32u) + local * uvec2(2u, 4u)) / vec2(dimensions_vrspass);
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
        if (any(greaterThanEqual(dx, vec4(kEdge))) || any(greaterThanEqual(dy, vec4(kEdge)))) {
            atomicAdd(edges[index], 1u);
        }
    }
    barrier();

    if (valid && within == uvec2(0u)) {
        float area = float(tile_size * tile_size);
        float avg_dx = 0.001 * sqrt(float(sum_dx[index]) / area * 2.0);
        float avg_dy = 0.001 * sqrt(float(sum_dy[index]) / area * 2.0);
        float avg_luma = float(sum_luma[index]) / area / 255.0;
        imageStore(luminance_error, ivec2(tile), vec4(avg_dx, avg_dy, avg_luma, edges[index] != 0u ? 1.0 : 0.0));
    }
}
