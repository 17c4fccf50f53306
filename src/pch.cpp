// The source of the precompiled header that the libraries share (see src/CMakeLists.txt).
