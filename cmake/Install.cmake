# Install rules: the two drivers where the hosts look for them.
#
# libkrel.so goes to the library folder and its loader manifest to
# share/vulkan/icd.d, naming the installed library by its full path (the
# manifest is written at install time, so that `cmake --install --prefix`
# names the prefix it installs to).  libzentgl is installed once, as
# libzentgl.so.1, with the names unmodified clients load (libEGL.so.1,
# libGLESv2.so.2, libGLESv1_CM.so.1, libgbm.so.1, libwayland-egl.so.1) as
# links to it in the same folder: the dynamic linker maps one file once
# whatever name it was asked for, so a client that needs several of them
# gets one driver.  The compiler library and the emulated kernel lie beside
# the drivers, where their `$ORIGIN` search path finds them through any of
# those links.
include(GNUInstallDirs)

set(_krel_libdir ${CMAKE_INSTALL_LIBDIR})

install(TARGETS krel LIBRARY DESTINATION ${_krel_libdir})
install(TARGETS zentgl LIBRARY DESTINATION ${_krel_libdir} NAMELINK_SKIP)
install(TARGETS tarquilgpucompiler_v200 krel_kmd LIBRARY DESTINATION ${_krel_libdir})

# name (as clients load it), development name (as `-l` finds it).
set(_zentgl_names
  libEGL.so.1 libEGL.so
  libGLESv2.so.2 libGLESv2.so
  libGLESv1_CM.so.1 libGLESv1_CM.so
  libgbm.so.1 libgbm.so
  libwayland-egl.so.1 libwayland-egl.so)
set(_zentgl_real libzentgl.so.1)
# The manifest and the pkg-config files name the prefix in full, however
# it was given: the loader resolves a relative library path against the
# manifest's own folder.
install(CODE "
  get_filename_component(CMAKE_INSTALL_PREFIX \"\${CMAKE_INSTALL_PREFIX}\" ABSOLUTE)
  set(dir \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${_krel_libdir}\")
  foreach(name IN ITEMS libzentgl.so ${_zentgl_names})
    file(CREATE_LINK ${_zentgl_real} \"\${dir}/\${name}\" SYMBOLIC)
    message(STATUS \"Installing: \${dir}/\${name} -> ${_zentgl_real}\")
  endforeach()
  set(manifest \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_DATADIR}/vulkan/icd.d/krel_icd.json\")
  file(WRITE \"\${manifest}\" \"{
    \\\"file_format_version\\\": \\\"1.0.0\\\",
    \\\"ICD\\\": {
        \\\"library_path\\\": \\\"\${CMAKE_INSTALL_PREFIX}/${_krel_libdir}/libkrel.so\\\",
        \\\"api_version\\\": \\\"1.2.250\\\"
    }
}
\")
  message(STATUS \"Installing: \${manifest}\")
")

# The GBM interface clients compile against; EGL and GLES take the
# Khronos headers of the system (Debian's libegl-dev and libgles-dev).
install(FILES ${PROJECT_SOURCE_DIR}/gles/egl/winsys/gbm_api.h
        DESTINATION ${CMAKE_INSTALL_INCLUDEDIR} RENAME gbm.h)

# Two passes: the folders now, the prefix when installing.
set(KREL_PREFIX "@KREL_PREFIX@")
foreach(pc IN ITEMS egl glesv2 gbm)
  configure_file(${PROJECT_SOURCE_DIR}/cmake/${pc}.pc.in ${PROJECT_BINARY_DIR}/pkgconfig/${pc}.pc.in @ONLY)
endforeach()
install(CODE "
  get_filename_component(CMAKE_INSTALL_PREFIX \"\${CMAKE_INSTALL_PREFIX}\" ABSOLUTE)
  foreach(pc IN ITEMS egl glesv2 gbm)
    set(KREL_PREFIX \"\${CMAKE_INSTALL_PREFIX}\")
    configure_file(${PROJECT_BINARY_DIR}/pkgconfig/\${pc}.pc.in
                   \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${_krel_libdir}/pkgconfig/\${pc}.pc\" @ONLY)
    message(STATUS \"Installing: \${CMAKE_INSTALL_PREFIX}/${_krel_libdir}/pkgconfig/\${pc}.pc\")
  endforeach()
")
