# Writes the adaptive-shading compute texts into one header of string
# literals: cmake -DDIR=<shaders> -DOUT=<header> -P embed_shaders.cmake
set(names adaptive_rate adaptive_statistics adaptive_reprojection adaptive_smoothing)
set(text "// Generated from gles/cstate/draw/shaders/*.comp; edit those.\n")
foreach(name IN LISTS names)
  file(READ ${DIR}/${name}.comp body)
  string(APPEND text "inline constexpr char k_${name}[] = R\"GLSL(${body})GLSL\";\n")
endforeach()
file(WRITE ${OUT}.tmp "${text}")
file(COPY_FILE ${OUT}.tmp ${OUT} ONLY_IF_DIFFERENT)
