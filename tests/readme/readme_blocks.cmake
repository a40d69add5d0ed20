# The blocks of README.md that the tests use. A marker line right before a
# fenced block names it:
#   <!-- file: NAME -->   the block is the file NAME of the examples
#   <!-- run -->          the block holds commands that the tests run

# Sets `out` to the text of the fenced block after the line <!-- marker -->.
function(readme_block readme marker out)
  file(READ "${readme}" text)
  string(FIND "${text}" "<!-- ${marker} -->\n" at)
  if(at EQUAL -1)
    message(FATAL_ERROR "${readme} has no block marked <!-- ${marker} -->")
  endif()
  string(SUBSTRING "${text}" ${at} -1 text)
  string(FIND "${text}" "\n```" fence)
  math(EXPR fence "${fence} + 1")
  string(SUBSTRING "${text}" ${fence} -1 text)
  string(FIND "${text}" "\n" eol)
  math(EXPR eol "${eol} + 1")
  string(SUBSTRING "${text}" ${eol} -1 text)
  string(FIND "${text}" "\n```" close)
  if(close EQUAL -1)
    message(FATAL_ERROR "the block marked <!-- ${marker} --> in ${readme} does not end")
  endif()
  math(EXPR close "${close} + 1")
  string(SUBSTRING "${text}" 0 ${close} text)
  set(${out} "${text}" PARENT_SCOPE)
endfunction()

# Writes the block marked <!-- file: NAME --> to dir/NAME, leaving a file
# that is already the same untouched.
function(readme_write_file readme name dir)
  readme_block("${readme}" "file: ${name}" text)
  file(WRITE "${dir}/${name}.new" "${text}")
  file(COPY_FILE "${dir}/${name}.new" "${dir}/${name}" ONLY_IF_DIFFERENT)
  file(REMOVE "${dir}/${name}.new")
endfunction()
