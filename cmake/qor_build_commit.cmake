# Writes the build's commit into a one-line source file. Run at every build
# (not at configure time), so a commit made after configuring is the one the
# agent reports. The file is replaced only when the commit changed, so an
# unchanged checkout recompiles nothing.
#   cmake -DQOR_SOURCE_DIR=<checkout> -DQOR_OUTPUT=<file.cpp> -P qor_build_commit.cmake
# The full hash is cut to its first eight digits here: git's own short form
# grows beyond eight when eight are ambiguous, and the constant holds eight.
execute_process(COMMAND git rev-parse --verify HEAD
  WORKING_DIRECTORY ${QOR_SOURCE_DIR} OUTPUT_VARIABLE commit
  OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET RESULT_VARIABLE rc)
# Eight hexadecimal digits, "00000000" outside a checkout.
if(rc EQUAL 0 AND commit MATCHES "^[0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f]+$")
  string(SUBSTRING "${commit}" 0 8 commit)
else()
  set(commit "00000000")
endif()
set(text "// Generated at build time.\n#include \"common/qor_version.hpp\"\nnamespace qor::version {\nconst char git_abbr_commit_hash[9] = \"${commit}\";\n}  // namespace qor::version\n")
if(EXISTS ${QOR_OUTPUT})
  file(READ ${QOR_OUTPUT} old)
  if(old STREQUAL text)
    return()
  endif()
endif()
file(WRITE ${QOR_OUTPUT}.tmp "${text}")
file(RENAME ${QOR_OUTPUT}.tmp ${QOR_OUTPUT})
