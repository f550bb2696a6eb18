#version 320 es
// The smoothing pass of adaptive shading: a level-2 axis next to a
// level-0 neighbour on that axis drops to level 1.  Lowering 2 to 1 never
// makes a 0, so the order in which tiles run does not matter.
precision highp float;
precision highp int;
layout(local_size_x = 8, local_size_y = 8, local_size_z = 1) in;

// GLSL ES names no 8-bit image format; the driver binds the R8UI rate
// image to a 32-bit unsigned view, of which the low byte is the texel.
layout(r32ui, binding = 0) uniform highp uimage2D rate_image;

uniform uint flip;
uniform uint shading_rate_image_height;
uniform uint shading_rate_image_width;

ivec2 Texel(ivec2 tile)
{
    return ivec2(tile.x, flip == 1u ? int(shading_rate_image_height) - 1 - tile.y : tile.y);
}

// A neighbour outside the image counts as level 0 on both axes.
uint Neighbour(ivec2 tile)
{
    if (tile.x < 0 || tile.y < 0 || tile.x >= int(shading_rate_image_width) ||
        tile.y >= int(shading_rate_image_height)) {
        return 0u;
    }
    return imageLoad(rate_image, Texel(tile)).r;
}

void main()
{
    ivec2 tile = ivec2(gl_GlobalInvocationID.xy);
    if (tile.x == 0 || tile.y == 0 || tile.x >= int(shading_rate_image_width) ||
        tile.y >= int(shading_rate_image_height)) {
        return;
    }
    uint rate = imageLoad(rate_image, Texel(tile)).r;
    uint x_level = (rate >> 2u) & 3u;
    uint y_level = rate & 3u;
    if (x_level != 2u && y_level != 2u) {
        return;
    }
    if (x_level == 2u && (((Neighbour(tile - ivec2(1, 0)) >> 2u) & 3u) == 0u ||
                          ((Neighbour(tile + ivec2(1, 0)) >> 2u) & 3u) == 0u)) {
        x_level = 1u;
    }
    if (y_level == 2u && ((Neighbour(tile - ivec2(0, 1)) & 3u) == 0u || (Neighbour(tile + ivec2(0, 1)) & 3u) == 0u)) {
        y_level = 1u;
    }
    imageStore(rate_image, Texel(tile), uvec4((x_level << 2u) | y_level));
}
