# SPDX-License-Identifier: MIT
# The tests of a unit test source that need the stand-in agents to run (VT_REQUIRE_FAKE_AGENTS in
# the test, or in its fixture's SetUp): one gtest filter pattern a line. Under qemu-arm user
# emulation they skip; appliance.sh runs them inside the appliance.
/^(TEST|TEST_F|TEST_P)\(/ { s = $0; sub(/^[A-Z_]+\(/, "", s); sub(/\).*/, "", s); gsub(/ /, "", s); sub(/,/, ".", s); cur = s }
/^class [A-Za-z0-9_]+/ { cls = $2; cur = "" }
/void SetUp\(\)/ { cur = cls ".*" }
/VT_REQUIRE_FAKE_AGENTS\(\)/ { print cur }
