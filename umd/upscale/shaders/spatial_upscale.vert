#version 320 es
// One triangle over the whole viewport, from the vertex index alone: the
// vertices sit at (0, 0), (2, 0) and (0, 2) in texture space, so the
// texture coordinate runs from 0 to 1 across the viewport.

layout(location = 0) out highp vec2 outUV;

void main()
{
    outUV = vec2(float((gl_VertexIndex << 1) & 2), float(gl_VertexIndex & 2));
    gl_Position = vec4(outUV * 2.0 - 1.0, 0.0, 1.0);
}
