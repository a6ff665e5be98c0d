# SPDX-License-Identifier: MIT
# The signed-package builder: a library for the tests and the make_package program for the demo.
add_library(vt_make_package STATIC make_package.cc json_util.cc)
target_include_directories(vt_make_package PUBLIC ${CMAKE_CURRENT_SOURCE_DIR})
target_link_libraries(vt_make_package PUBLIC cloudsim_keys vt_core OpenSSL::Crypto PkgConfig::JSONC)
add_executable(make_package make_package_main.cc)
target_link_libraries(make_package PRIVATE vt_make_package)
