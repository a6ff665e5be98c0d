# SPDX-License-Identifier: MIT
# Warning and sanitizer options shared by every target of the tree.
add_compile_options(-Wall -Wextra -Wformat=2 -Wshadow -Wno-format-nonliteral)
if(VT_WERROR)
  add_compile_options(-Werror)
endif()
if(VT_SANITIZE)
  add_compile_options(-fsanitize=${VT_SANITIZE} -fno-omit-frame-pointer -fno-sanitize-recover=all)
  add_link_options(-fsanitize=${VT_SANITIZE})
endif()
if(VT_FUZZ)
  # Coverage for libFuzzer in every library the fuzz targets link.
  add_compile_options(-fsanitize=fuzzer-no-link,address,undefined -fno-omit-frame-pointer)
  add_link_options(-fsanitize=address,undefined)
endif()
