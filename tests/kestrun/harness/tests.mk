# SPDX-License-Identifier: MIT
# The in-VM test program: every .cc directly in tests/kestrun/ (the *_test.cc files and their
# helpers such as vm_support.cc; nothing below harness/), compiled and linked statically with
# GoogleTest and its main. Called by vm.sh:  make -f tests.mk TOP=<repo> OUT=<outdir>
TOP ?= $(error TOP is not set)
OUT ?= $(error OUT is not set)

SRCDIR := $(TOP)/tests/kestrun
SRC := $(sort $(wildcard $(SRCDIR)/*.cc))
OBJ := $(patsubst $(SRCDIR)/%.cc,$(OUT)/obj/%.o,$(SRC))
# CXX: g++, or a cross compiler (arm-linux-gnueabihf-g++) with its architecture's GoogleTest.
CXX ?= g++
MULTIARCH := $(shell $(CXX) -print-multiarch)
GTEST_LIBS := /usr/lib/$(MULTIARCH)/libgtest_main.a /usr/lib/$(MULTIARCH)/libgtest.a

# 64-bit file offsets on a 32-bit target too: the tests seek past 4 GiB. No notes about the
# ARM calling convention GCC 7.1 changed: everything here is built by one compiler.
CXXFLAGS := -std=c++20 -O2 -pthread -D_FILE_OFFSET_BITS=64 -Wall -Wextra -Werror -Wno-psabi \
            -I$(TOP)/kestrun/include -I$(SRCDIR) -MMD -MP

# sources.list is rewritten by vm.sh only when the set of sources changes, so that a removed
# file relinks the program.
$(OUT)/kestrun_tests: $(OBJ) $(OUT)/obj/sources.list
	$(CXX) -static -pthread -o $@ $(OBJ) $(GTEST_LIBS)

$(OUT)/obj/%.o: $(SRCDIR)/%.cc
	@mkdir -p $(@D)
	$(CXX) $(CXXFLAGS) -c -o $@ $<

# The benchmark program (bench/*.cc) with the test helpers; gtest only for their assertions.
BENCH_SRC := $(sort $(wildcard $(SRCDIR)/bench/*.cc))
BENCH_OBJ := $(patsubst $(SRCDIR)/bench/%.cc,$(OUT)/obj/bench/%.o,$(BENCH_SRC))
$(OUT)/kestrun_bench: $(BENCH_OBJ) $(OUT)/obj/kr_support.o $(OUT)/obj/vm_support.o
	$(CXX) -static -pthread -o $@ $^ $(lastword $(GTEST_LIBS))

$(OUT)/obj/bench/%.o: $(SRCDIR)/bench/%.cc
	@mkdir -p $(@D)
	$(CXX) $(CXXFLAGS) -c -o $@ $<

# The hostile application (hostile/*.cc) with the test helpers, built the same way.
HOSTILE_SRC := $(sort $(wildcard $(SRCDIR)/hostile/*.cc))
HOSTILE_OBJ := $(patsubst $(SRCDIR)/hostile/%.cc,$(OUT)/obj/hostile/%.o,$(HOSTILE_SRC))
$(OUT)/kestrun_hostile: $(HOSTILE_OBJ) $(OUT)/obj/kr_support.o $(OUT)/obj/vm_support.o
	$(CXX) -static -pthread -o $@ $^ $(lastword $(GTEST_LIBS))

$(OUT)/obj/hostile/%.o: $(SRCDIR)/hostile/%.cc
	@mkdir -p $(@D)
	$(CXX) $(CXXFLAGS) -c -o $@ $<

-include $(OBJ:.o=.d) $(BENCH_OBJ:.o=.d) $(HOSTILE_OBJ:.o=.d)
