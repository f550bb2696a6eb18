#version 320 es
// Edge-adaptive spatial upsampling of a source region: twelve taps around
// the sampling point, weighted by a lobe stretched along the local edge
// direction and clamped to the four nearest texels, with a shortcut for
// flat areas and an optional luma sharpening step.  Positions are in
// source texels, texel t centred at t.

precision highp float;
precision highp int;

layout(location = 0) in highp vec2 vTexcoord;
layout(location = 0) out highp vec4 outColor;

layout(set = 0, binding = 1) uniform highp sampler2D uTexture;

layout(std140, set = 0, binding = 0) uniform UBO
{
    highp float sharpness;
} ubo;

layout(push_constant) uniform PushConstants
{
    highp ivec4 uTextureRegion;
    highp uint sharpOn;
} pushConstants;

// Below this squared edge strength the direction is taken as horizontal.
const float FLAT_DIRECTION = 1.0 / 32768.0;
// Below this spread of the four centre texels the area is flat.
const float FLAT_AREA = 0.06;

float Luma(vec3 c)
{
    return 0.5 * c.r + c.g + 0.5 * c.b;
}

// A ratio whose numerator never exceeds its denominator: an empty
// denominator means an empty numerator, which contributes nothing.
float Ratio(float numerator, float denominator)
{
    return denominator > 0.0 ? numerator / denominator : 0.0;
}

// One inner texel's contribution to the edge direction and length, from
// its cross of neighbours a (above), b (left), c (itself), d (right),
// e (below).
void AddDirection(inout vec2 dir, inout float len, float a, float b, float c, float d, float e, float w)
{
    float dirX = d - b;
    dir.x += dirX * w;
    float lenX = clamp(Ratio(abs(dirX), max(abs(d - c), abs(c - b))), 0.0, 1.0);
    len += lenX * lenX * w;
    float dirY = e - a;
    dir.y += dirY * w;
    float lenY = clamp(Ratio(abs(dirY), max(abs(e - c), abs(c - a))), 0.0, 1.0);
    len += lenY * lenY * w;
}

// The unnormalised weight of a tap at `offset` from the sampling point.
float TapWeight(vec2 offset, vec2 dir, vec2 len2, float lob, float clp)
{
    vec2 v = vec2(offset.x * dir.x + offset.y * dir.y, -offset.x * dir.y + offset.y * dir.x) * len2;
    float d = min(v.x * v.x + v.y * v.y, clp);
    float wB = 0.4 * d - 1.0;
    float wA = lob * d - 1.0;
    wB *= wB;
    wA *= wA;
    return (1.5625 * wB - 0.5625) * wA;
}

void main()
{
    vec2 size = vec2(textureSize(uTexture, 0));
    vec2 rcp = vec2(1.0) / size;
    vec4 region = vec4(pushConstants.uTextureRegion);
    vec2 uv = vec2(vTexcoord.x * (region.z * rcp.x) + region.x * rcp.x,
                   vTexcoord.y * (region.w * rcp.y) + region.y * rcp.y);
    vec2 p = uv * size - vec2(0.5);
    vec2 fp = floor(p);
    vec2 f = p - fp;

    // Flat area: the bilinear sample.
    vec2 centre = (fp + vec2(1.0)) * rcp;
    vec4 cr = textureGather(uTexture, centre, 0);
    vec4 cg = textureGather(uTexture, centre, 1);
    vec4 cb = textureGather(uTexture, centre, 2);
    vec4 spread = cr + 2.0 * cg + cb;
    if (max(abs(spread.x - spread.z), abs(spread.y - spread.w)) < FLAT_AREA) {
        outColor.rgb = texture(uTexture, uv).rgb;
        return;
    }

    // Twelve taps, by their offsets from fp.
    vec2 q0 = (fp + vec2(1.0, -1.0)) * rcp;
    vec2 q1 = (fp + vec2(0.0, 1.0)) * rcp;
    vec2 q2 = (fp + vec2(2.0, 1.0)) * rcp;
    vec2 q3 = (fp + vec2(1.0, 3.0)) * rcp;
    vec4 r0 = textureGather(uTexture, q0, 0);
    vec4 g0 = textureGather(uTexture, q0, 1);
    vec4 b0 = textureGather(uTexture, q0, 2);
    vec4 r1 = textureGather(uTexture, q1, 0);
    vec4 g1 = textureGather(uTexture, q1, 1);
    vec4 b1 = textureGather(uTexture, q1, 2);
    vec4 r2 = textureGather(uTexture, q2, 0);
    vec4 g2 = textureGather(uTexture, q2, 1);
    vec4 b2 = textureGather(uTexture, q2, 2);
    vec4 r3 = textureGather(uTexture, q3, 0);
    vec4 g3 = textureGather(uTexture, q3, 1);
    vec4 b3 = textureGather(uTexture, q3, 2);
    vec3 tb = vec3(r0.x, g0.x, b0.x);  // (0, -1)
    vec3 tc = vec3(r0.y, g0.y, b0.y);  // (1, -1)
    vec3 ti = vec3(r1.x, g1.x, b1.x);  // (-1, 1)
    vec3 tj = vec3(r1.y, g1.y, b1.y);  // (0, 1)
    vec3 tf = vec3(r1.z, g1.z, b1.z);  // (0, 0)
    vec3 te = vec3(r1.w, g1.w, b1.w);  // (-1, 0)
    vec3 tk = vec3(r2.x, g2.x, b2.x);  // (1, 1)
    vec3 tl = vec3(r2.y, g2.y, b2.y);  // (2, 1)
    vec3 th = vec3(r2.z, g2.z, b2.z);  // (2, 0)
    vec3 tg = vec3(r2.w, g2.w, b2.w);  // (1, 0)
    vec3 to = vec3(r3.z, g3.z, b3.z);  // (1, 2)
    vec3 tn = vec3(r3.w, g3.w, b3.w);  // (0, 2)
    float lb = Luma(tb);
    float lc = Luma(tc);
    float le = Luma(te);
    float lf = Luma(tf);
    float lg = Luma(tg);
    float lh = Luma(th);
    float li = Luma(ti);
    float lj = Luma(tj);
    float lk = Luma(tk);
    float ll = Luma(tl);
    float ln = Luma(tn);
    float lo = Luma(to);

    // Edge direction and length, bilinearly weighted over the inner four.
    vec2 dir = vec2(0.0);
    float len = 0.0;
    AddDirection(dir, len, lb, le, lf, lg, lj, (1.0 - f.x) * (1.0 - f.y));
    AddDirection(dir, len, lc, lf, lg, lh, lk, f.x * (1.0 - f.y));
    AddDirection(dir, len, lf, li, lj, lk, ln, (1.0 - f.x) * f.y);
    AddDirection(dir, len, lg, lj, lk, ll, lo, f.x * f.y);

    float d2 = dir.x * dir.x + dir.y * dir.y;
    float scale = 1.0;
    if (d2 < FLAT_DIRECTION) {
        dir = vec2(1.0, dir.y);
    } else {
        scale = 1.0 / sqrt(d2);
    }
    dir *= scale;

    len = 0.5 * len;
    len *= len;
    float stretch = (dir.x * dir.x + dir.y * dir.y) / max(abs(dir.x), abs(dir.y));
    vec2 len2 = vec2(1.0 + (stretch - 1.0) * len, 1.0 - 0.5 * len);
    float lob = 0.71 - 0.5 * len;
    float clp = 1.0 / lob;

    float wb = TapWeight(vec2(0.0, -1.0) - f, dir, len2, lob, clp);
    float wc = TapWeight(vec2(1.0, -1.0) - f, dir, len2, lob, clp);
    float wi = TapWeight(vec2(-1.0, 1.0) - f, dir, len2, lob, clp);
    float wj = TapWeight(vec2(0.0, 1.0) - f, dir, len2, lob, clp);
    float wf = TapWeight(vec2(0.0, 0.0) - f, dir, len2, lob, clp);
    float we = TapWeight(vec2(-1.0, 0.0) - f, dir, len2, lob, clp);
    float wk = TapWeight(vec2(1.0, 1.0) - f, dir, len2, lob, clp);
    float wl = TapWeight(vec2(2.0, 1.0) - f, dir, len2, lob, clp);
    float wh = TapWeight(vec2(2.0, 0.0) - f, dir, len2, lob, clp);
    float wg = TapWeight(vec2(1.0, 0.0) - f, dir, len2, lob, clp);
    float wo = TapWeight(vec2(1.0, 2.0) - f, dir, len2, lob, clp);
    float wn = TapWeight(vec2(0.0, 2.0) - f, dir, len2, lob, clp);
    vec3 sum = tb * wb + tc * wc + ti * wi + tj * wj + tf * wf + te * we + tk * wk + tl * wl + th * wh + tg * wg +
               to * wo + tn * wn;
    float weights = wb + wc + wi + wj + wf + we + wk + wl + wh + wg + wo + wn;
    vec3 low = min(min(tf, tg), min(tj, tk));
    vec3 high = max(max(tf, tg), max(tj, tk));
    vec3 color = clamp(sum / weights, low, high);

    if (pushConstants.sharpOn != 0u) {
        float df = (lb + le + lg + lj) - 4.0 * lf;
        float dg = (lc + lf + lh + lk) - 4.0 * lg;
        float dj = (lf + li + lk + ln) - 4.0 * lj;
        float dk = (lg + lj + ll + lo) - 4.0 * lk;
        float s = wf * df + wg * dg + wj * dj + wk * dk;
        float y = color.g + 0.5 * (color.r + color.b);
        float u = color.g - 0.5 * (color.r + color.b);
        float v = color.r - color.b;
        y = y - 0.5 * ubo.sharpness * s;
        color = vec3(0.5 * ((y - u) + v), 0.5 * (y + u), 0.5 * ((y - u) - v));
    }
    outColor.rgb = color;
}
