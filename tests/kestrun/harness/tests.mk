# The in-VM test program: every .cc directly in tests/kestrun/ (the *_test.cc files and their
# helpers such as vm_support.cc; nothing below harness/), compiled and linked statically with
# GoogleTest and its main. Called by vm.sh:  make -f tests.mk TOP=<repo> OUT=<outdir>
TOP ?= $(error TOP is not set)
OUT ?= $(error OUT is not set)

SRCDIR := $(TOP)/tests/kestrun
SRC := $(sort $(wildcard $(SRCDIR)/*.cc))
OBJ := $(patsubst $(SRCDIR)/%.cc,$(OUT)/obj/%.o,$(SRC))
GTEST_LIBS := $(firstword $(wildcard /usr/lib/*-linux-gnu/libgtest_main.a)) \
              $(firstword $(wildcard /usr/lib/*-linux-gnu/libgtest.a))

CXX := g++
CXXFLAGS := -std=c++20 -O2 -pthread -Wall -Wextra -Werror \
            -I$(TOP)/kestrun/include -I$(SRCDIR) -MMD -MP

# sources.list is rewritten by vm.sh only when the set of sources changes, so that a removed
# file relinks the program.
$(OUT)/kestrun_tests: $(OBJ) $(OUT)/obj/sources.list
	$(CXX) -static -pthread -o $@ $(OBJ) $(GTEST_LIBS)

$(OUT)/obj/%.o: $(SRCDIR)/%.cc
	@mkdir -p $(@D)
	$(CXX) $(CXXFLAGS) -c -o $@ $<

-include $(OBJ:.o=.d)
