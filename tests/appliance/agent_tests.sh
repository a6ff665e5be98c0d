#!/bin/sh
# SPDX-License-Identifier: MIT
# Run by /init after the scenario (vt.mode=test): the armhf unit tests that skip under qemu-arm user
# emulation because they start the stand-in agents, and the install script's tests, each
# executable with the filter appliance.sh wrote beside it (/appliance/unit/NAME.filter). The agents
# and the key file are at the paths the cross build compiled in. Prints "appliance: unit tests
# passed" or the failures.
failed=0
for t in /appliance/unit/*_test; do
  name=${t##*/}
  if "$t" --gtest_filter="$(cat "$t.filter")" --gtest_brief=1 > "/tmp/$name.out" 2>&1 &&
     grep -q '^\[  PASSED  \]' "/tmp/$name.out"; then
    echo "appliance: ok unit $name: $(grep '^\[  PASSED  \]' "/tmp/$name.out")"
  else
    echo "appliance: FAIL unit $name"
    sed 's/^/appliance:   /' "/tmp/$name.out" | tail -n 40
    failed=$((failed + 1))
  fi
done
if [ $failed = 0 ]; then echo "appliance: unit tests passed"; else echo "appliance: unit tests failed: $failed"; fi
