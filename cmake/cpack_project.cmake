# Read by cpack for each package generator. Debian's package links
# Debian's shared libsodium and ncurses and depends on them; a static build
# would embed copies, which Debian does not accept.
if(CPACK_GENERATOR STREQUAL "DEB" AND CPACK_KVARDELO_STATIC_LIBS)
  message(FATAL_ERROR
    "cpack: this build links libsodium and ncurses statically; make the Debian package "
    "from a build configured with -DKVARDELO_STATIC_LIBS=OFF (cmake --workflow --preset package)")
endif()
