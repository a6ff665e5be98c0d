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

# The benchmark program (bench/*.cc) with the test helpers; gtest only for their assertions.
BENCH_SRC := $(sort $(wildcard $(SRCDIR)/bench/*.cc))
BENCH_OBJ := $(patsubst $(SRCDIR)/bench/%.cc,$(OUT)/obj/bench/%.o,$(BENCH_SRC))
$(OUT)/kestrun_bench: $(BENCH_OBJ) $(OUT)/obj/kr_support.o $(OUT)/obj/vm_support.o
	$(CXX) -static -pthread -o $@ $^ $(lastword $(GTEST_LIBS))

$(OUT)/obj/bench/%.o: $(SRCDIR)/bench/%.cc
	@mkdir -p $(@D)
	$(CXX) $(CXXFLAGS) -c -o $@ $<

-include $(OBJ:.o=.d) $(BENCH_OBJ:.o=.d)
