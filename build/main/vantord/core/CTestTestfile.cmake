# CMake generated Testfile for 
# Source directory: /work/main/vantord/core
# Build directory: /work/main/build/main/vantord/core
# 
# This file includes the relevant testing commands required for 
# testing this directory and lists subdirectories to be tested as well.
