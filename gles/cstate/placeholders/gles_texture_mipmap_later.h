// PLACEHOLDER for GPU mipmap generation: the generator asks the mipmap
// plan of the texture (so that every request is validated as it will be),
// then, having no mipmap passes to run, reports the command as not
// supported instead of building levels.
#ifndef GLES_CSTATE_PLACEHOLDERS_GLES_TEXTURE_MIPMAP_LATER_H
#define GLES_CSTATE_PLACEHOLDERS_GLES_TEXTURE_MIPMAP_LATER_H

struct gles_texture;

// Called with the texture locked; *changed reports a change of the
// texture's levels.
void gles_texture_generate_mipmaps_gpu(gles_texture* texture, int* changed);

#endif
