# CMake generated Testfile for 
# Source directory: /work/main/vantord
# Build directory: /work/main/build/main/vantord
# 
# This file includes the relevant testing commands required for 
# testing this directory and lists subdirectories to be tested as well.
subdirs("core")
subdirs("digest")
subdirs("param")
subdirs("upgrade")
