# Building vemi modules with CMake.
#
#   vemi_add_module(<name> SOURCES <src>...
#                   [LINK_LIBRARIES <lib>...] [DEPENDS <module>...]
#                   [INTERFACE <id>/<version>...] [METADATA <key>=<value>...]
#                   [INSTALL_DIR <dir> | NO_INSTALL] [COMPONENT <component>]
#                   [EXCLUDE_FROM_ALL] [OUTPUT_DIRECTORY <dir>])
#
# Builds the loadable module <name> (file <name> plus the module extension of
# the host profile) and writes its descriptor <name>.qa. In the build tree the
# descriptor lies in OUTPUT_DIRECTORY (default: the current binary directory)
# with installed=no, and the module in the ".libs/" directory beside it; so
# qx_dlopenext("<dir>/<name>") opens it. The installed descriptor goes with
# the module into INSTALL_DIR (relative to the install prefix; default the
# library directory), with installed=yes and libdir that directory. The name
# does not start with a digit: the module-local symbols begin with it.
# DEPENDS names other modules made with vemi_add_module, before or after this
# one (any other target, or none, stops the configuration): the module links
# against them and its descriptors list them in dependency_libs, so that
# opening the descriptor opens them first. They are named relative to the
# descriptor that lists them ("$ORIGIN/../deps/libbase.qa"), so that a tree
# of modules keeps working when it is moved as a whole, and the build or
# install prefix may hold white space; what lies between the two descriptors
# may not, since dependency_libs is a list of words separated by white space
# (the configuration stops for the build tree, the installation for the
# installed one). A dependency installed under an absolute INSTALL_DIR while
# the module is not, or the other way round, is named by its absolute path.
# COMPONENT and EXCLUDE_FROM_ALL are passed to the module's install rules, as
# to install(). The module sources see vemi.h, so
# that they can spell their entry points with QX_MODULE_SYMBOL(<name>, entry).
# INTERFACE and METADATA write metadata pairs into the module (and into its
# preloaded table), as QX_MODULE_METADATA in its sources would: each
# INTERFACE <id>/<version> the pair interface=<id>/<version> (VERSION decimal
# digits, at most 2147483647), each METADATA <key>=<value> that pair (split
# at the first '='; a value cannot hold ';', which separates CMake's list
# elements). qx_dlinspect reads them without loading the module, and
# qx_dladvise_interface refuses a module without the interface asked for.
#
#   vemi_add_preloaded(<target> MODULES <module>... [TABLE <identifier>])
#
# Links static copies of the modules into <target> together with a generated
# preloaded symbol table: the originator "@PROGRAM@", then for each module its
# archive name (as qx_dlopenext derives it from the module name) followed by
# every global symbol that the module defines, but for thread-local variables,
# and, when the module's objects declare metadata for it (QX_MODULE_METADATA,
# or vemi_add_module's INTERFACE and METADATA), the entry "@METADATA@" whose
# address is an array of key and value strings ending in a null pointer;
# tables without one stay valid and declare no metadata.
# <target> gets the header "vemi_preloaded.h", which declares the table
# (default name vemi_preloaded_symbols, also reachable as
# VEMI_PRELOADED_SYMBOLS); the program hands it to qx_dlpreload_default
# before qx_dlinit. The table is C:
# the project must enable the C language. A program holds one definition of
# a global name, so two modules that both define one (other than weakly)
# stop the build: they name it with QX_MODULE_SYMBOL, or keep it static.
#
# The profile's conventions are in vemi_MODULE_EXT, vemi_DESCRIPTOR_EXT,
# vemi_ARCHIVE_EXT, vemi_LIBPREFIX and vemi_OBJDIR; vemi_module_archive_name()
# computes the archive name of a module.
#
# The same file, run with cmake -P, writes the table of vemi_add_preloaded.

# ---- Table generator (cmake -P) ---------------------------------------------
if(CMAKE_SCRIPT_MODE_FILE AND DEFINED VEMI_TABLE_OUTPUT)
  # VEMI_TABLE_INPUTS sets VEMI_TABLE_MODULES (archive names),
  # VEMI_TABLE_ARCHIVES (the static archives) and VEMI_TABLE_TARGETS (the
  # modules' names), in the same order.
  include("${VEMI_TABLE_INPUTS}")
  set(vemi_metadata_count 0)

  # The unsigned 32-bit integer at byte `pos` of the hex dump `hex`.
  function(_vemi_hex_u32 out hex pos)
    math(EXPR at "${pos} * 2")
    string(SUBSTRING "${hex}" ${at} 8 word)
    if(NOT VEMI_BIG_ENDIAN)
      string(REGEX REPLACE "^(..)(..)(..)(..)$" "\\4\\3\\2\\1" word "${word}")
    endif()
    math(EXPR value "0x${word}")
    set(${out} ${value} PARENT_SCOPE)
  endfunction()

  # The pairs that the metadata notes (owner "vemi", type 1) of the objects
  # declare for the module, as lines of C string literals; each byte is
  # written as a hexadecimal escape.
  function(_vemi_table_metadata out module objects)
    string(REGEX REPLACE "[^A-Za-z0-9]" "_" module_name "${module}")
    string(HEX "${module_name}" module_hex)
    string(HEX "vemi" owner_hex)
    set(lines "")
    foreach(object IN LISTS objects)
      set(dump "${VEMI_TABLE_OUTPUT}.note")
      file(REMOVE "${dump}")
      # A compiler may give each pair a section of its own (clang does, for
      # the retained ones); a relocatable link joins them into one, in order.
      set(source "${object}")
      if(VEMI_LD)
        execute_process(COMMAND "${VEMI_LD}" -r "${object}" -o "${dump}.joined.o"
          RESULT_VARIABLE rc OUTPUT_QUIET ERROR_QUIET)
        if(rc EQUAL 0)
          set(source "${dump}.joined.o")
        endif()
      endif()
      execute_process(COMMAND "${VEMI_OBJCOPY}" "--dump-section=${VEMI_META_SECTION}=${dump}"
                              "${source}" "${dump}.o"
        RESULT_VARIABLE rc OUTPUT_QUIET ERROR_QUIET)
      file(REMOVE "${dump}.o" "${dump}.joined.o")
      if(NOT EXISTS "${dump}")
        continue() # an object without metadata
      endif()
      file(READ "${dump}" hex HEX)
      file(REMOVE "${dump}")
      string(LENGTH "${hex}" hex_length)
      math(EXPR size "${hex_length} / 2")
      set(pos 0)
      while(pos LESS size)
        math(EXPR rest "${size} - ${pos}")
        if(rest LESS 12)
          break()
        endif()
        _vemi_hex_u32(name_size "${hex}" ${pos})
        math(EXPR p4 "${pos} + 4")
        _vemi_hex_u32(desc_size "${hex}" ${p4})
        math(EXPR p8 "${pos} + 8")
        _vemi_hex_u32(type "${hex}" ${p8})
        math(EXPR name_at "${pos} + 12")
        math(EXPR desc_at "${name_at} + (${name_size} + 3) / 4 * 4")
        math(EXPR next "${desc_at} + (${desc_size} + 3) / 4 * 4")
        if(next GREATER size)
          message(FATAL_ERROR "${object}: a malformed note in ${VEMI_META_SECTION}")
        endif()
        math(EXPR name_hex_at "${name_at} * 2")
        string(SUBSTRING "${hex}" ${name_hex_at} 8 owner)
        if(name_size EQUAL 5 AND type EQUAL 1 AND owner STREQUAL owner_hex)
          math(EXPR desc_hex_at "${desc_at} * 2")
          math(EXPR desc_hex_size "${desc_size} * 2")
          string(SUBSTRING "${hex}" ${desc_hex_at} ${desc_hex_size} desc)
          # Module, key and value, split at their NUL bytes.
          string(REGEX MATCHALL ".." bytes "${desc}")
          set(parts "")
          set(part "")
          foreach(byte IN LISTS bytes)
            if(byte STREQUAL "00")
              list(APPEND parts "x${part}")
              set(part "")
            else()
              string(APPEND part "${byte}")
            endif()
          endforeach()
          list(LENGTH parts part_count)
          if(NOT part_count EQUAL 3)
            message(FATAL_ERROR "${object}: a malformed metadata note in ${VEMI_META_SECTION}")
          endif()
          list(GET parts 0 owner_module)
          if(owner_module STREQUAL "x${module_hex}")
            foreach(index 1 2)
              list(GET parts ${index} text)
              string(SUBSTRING "${text}" 1 -1 text)
              string(REGEX REPLACE "(..)" "\\\\x\\1" text "${text}")
              string(APPEND lines "  \"${text}\",")
            endforeach()
            string(APPEND lines "\n")
          endif()
        endif()
        set(pos ${next})
      endwhile()
    endforeach()
    set(${out} "${lines}" PARENT_SCOPE)
  endfunction()

  set(declarations "")
  set(entries "")
  foreach(archive_name archive module IN ZIP_LISTS
          VEMI_TABLE_MODULES VEMI_TABLE_ARCHIVES VEMI_TABLE_TARGETS)
    execute_process(COMMAND "${VEMI_NM}" --format=sysv --defined-only --extern-only "${archive}"
      RESULT_VARIABLE rc OUTPUT_VARIABLE listing ERROR_VARIABLE errors)
    if(NOT rc EQUAL 0)
      message(FATAL_ERROR "${VEMI_NM} could not list ${archive}:\n${errors}")
    endif()
    string(APPEND entries "  {\"${archive_name}\", NULL},\n")
    set(count 0)
    # The metadata pairs the module's objects declare for it, from their notes.
    _vemi_table_metadata(pairs "${module}" "${VEMI_TABLE_OBJECTS_${module}}")
    if(NOT pairs STREQUAL "")
      math(EXPR vemi_metadata_count "${vemi_metadata_count} + 1")
      set(metadata_name "vemi_metadata_${vemi_metadata_count}")
      string(APPEND declarations "static const char *const ${metadata_name}[] = {\n${pairs}  NULL\n};\n")
      string(APPEND entries "  {\"@METADATA@\", (void *)${metadata_name}},\n")
      math(EXPR count "${count} + 1")
    endif()
    string(REPLACE "\n" ";" lines "${listing}")
    foreach(line IN LISTS lines)
      # "name |value| class |type|size|line|section"; headings and names that
      # are no C identifiers are passed over, and so are the names with two
      # leading underscores, which belong to the compiler and its runtimes.
      # Thread-local variables have no address that a table could hold.
      if(NOT line MATCHES "^([A-Za-z_][A-Za-z0-9_]*) *\\|[^|]*\\| *([A-Za-z]) *\\| *([A-Za-z_]*) *\\|")
        continue()
      endif()
      set(symbol "${CMAKE_MATCH_1}")
      set(type "${CMAKE_MATCH_2}")
      set(kind "${CMAKE_MATCH_3}")
      if(symbol MATCHES "^__" OR kind STREQUAL "TLS")
        continue()
      endif()
      # The program holds one definition per name, which every entry of that
      # name points at. Weak definitions in several modules are merged by the
      # linker as meant (C++ inline functions, for one); any other symbol
      # defined by two modules would give one of them the other's.
      set(weak OFF)
      if(type MATCHES "^[WwVvu]$")
        set(weak ON)
      endif()
      if(DEFINED vemi_defined_by_${symbol})
        set(other "${vemi_defined_by_${symbol}}")
        if(NOT other STREQUAL module AND NOT (weak AND vemi_weak_${symbol}))
          message(FATAL_ERROR "vemi_add_preloaded(${VEMI_TABLE_TARGET}): the modules ${other} "
            "and ${module} both define the global symbol ${symbol}. A program holds one "
            "definition of a name, so the preloaded table would give both modules the same "
            "one. Name it in each module with QX_MODULE_SYMBOL(<module>, ${symbol}), or make "
            "it static.")
        endif()
      else()
        set(vemi_defined_by_${symbol} "${module}")
        set(vemi_weak_${symbol} ${weak})
        string(APPEND declarations "extern char ${symbol}[];\n")
      endif()
      string(APPEND entries "  {\"${symbol}\", (void *)${symbol}},\n")
      math(EXPR count "${count} + 1")
    endforeach()
    if(count EQUAL 0)
      message(WARNING "${archive} defines no global symbol: the table lists "
                      "${archive_name} as absent")
    endif()
  endforeach()
  file(WRITE "${VEMI_TABLE_OUTPUT}.tmp" "\
/* The preloaded symbol table of ${VEMI_TABLE_TARGET}, written by
   vemi_add_preloaded from the symbols that its preloaded modules define.
   Do not edit. */
#include \"vemi_preloaded.h\"

/* Only the addresses matter, so every symbol is declared as an object:
   ISO C has no conversion from a function pointer to void *. */
${declarations}
const qx_dlsymlist ${VEMI_TABLE_NAME}[] = {
  {\"@PROGRAM@\", NULL},
${entries}  {NULL, NULL}
};
")
  file(COPY_FILE "${VEMI_TABLE_OUTPUT}.tmp" "${VEMI_TABLE_OUTPUT}" ONLY_IF_DIFFERENT)
  file(REMOVE "${VEMI_TABLE_OUTPUT}.tmp")
  return()
endif()

include_guard(GLOBAL)
if(CMAKE_VERSION VERSION_LESS 3.21)
  message(FATAL_ERROR "VemiModules.cmake needs CMake 3.21 or later")
endif()
include(GNUInstallDirs)

# ---- The profile's conventions -------------------------------------------
# From the package (vemiConfig.cmake sets vemi_*), or inside vemi's own build
# from the host profile (QX_*).
if(NOT DEFINED vemi_MODULE_EXT)
  if(NOT DEFINED QX_MODULE_EXT)
    message(FATAL_ERROR "VemiModules.cmake: no host profile; use find_package(vemi)")
  endif()
  set(vemi_MODULE_EXT "${QX_MODULE_EXT}")
  set(vemi_DESCRIPTOR_EXT "${QX_DESCRIPTOR_EXT}")
  set(vemi_ARCHIVE_EXT "${QX_ARCHIVE_EXT}")
  set(vemi_LIBPREFIX "${QX_LIBPREFIX}")
  set(vemi_OBJDIR "${QX_OBJDIR}")
endif()
foreach(key IN ITEMS MODULE_EXT DESCRIPTOR_EXT ARCHIVE_EXT LIBPREFIX OBJDIR)
  set_property(GLOBAL PROPERTY VEMI_${key} "${vemi_${key}}")
endforeach()
set_property(GLOBAL PROPERTY VEMI_MODULES_SCRIPT "${CMAKE_CURRENT_LIST_FILE}")

# The module name that vemi gives a module file <name><ext>, and the archive
# name under which its preloaded copy is looked for.
function(_vemi_module_name out name)
  string(REGEX REPLACE "[^A-Za-z0-9]" "_" id "${name}")
  set(${out} "${id}" PARENT_SCOPE)
endfunction()

function(vemi_module_archive_name out name)
  _vemi_module_name(module_name "${name}")
  get_property(prefix GLOBAL PROPERTY VEMI_LIBPREFIX)
  get_property(ext GLOBAL PROPERTY VEMI_ARCHIVE_EXT)
  if(module_name MATCHES "^lib(.*)$")
    set(module_name "${prefix}${CMAKE_MATCH_1}")
  endif()
  set(${out} "${module_name}.${ext}" PARENT_SCOPE)
endfunction()

# vemi.h for module sources, without linking the library: a module that
# linked it would bring a second copy into a program that links vemi statically.
function(_vemi_header_dirs out)
  if(TARGET vemi::vemi)
    set(${out} "$<TARGET_PROPERTY:vemi::vemi,INTERFACE_INCLUDE_DIRECTORIES>" PARENT_SCOPE)
  elseif(TARGET vemi)
    set(${out} "$<TARGET_PROPERTY:vemi,INTERFACE_INCLUDE_DIRECTORIES>" PARENT_SCOPE)
  else()
    message(FATAL_ERROR "vemi_add_module: no target vemi::vemi; call find_package(vemi) first")
  endif()
endfunction()

# The text of a descriptor; @VEMI_LIBDIR@ and @VEMI_DEPENDENCIES@ are left for
# the caller to fill in.
function(_vemi_descriptor_text out name dlname archive installed)
  get_property(objdir GLOBAL PROPERTY VEMI_OBJDIR)
  if(installed STREQUAL "yes")
    set(where "the installed module, which lies in libdir.")
  else()
    set(where "the build tree: the module lies in \"${objdir}\" beside this file.")
  endif()
  set(${out} "\
# ${name} - a vemi module descriptor, written by vemi_add_module.
# This copy is for ${where}

# The file that holds the module.
dlname='${dlname}'

# The name of its preloaded copy, if a program links one in.
old_library='${archive}'

# The modules it depends on: they are opened first.
dependency_libs='@VEMI_DEPENDENCIES@'

# Whether the module is installed.
installed=${installed}

# The directory it is installed in.
libdir='@VEMI_LIBDIR@'
" PARENT_SCOPE)
endfunction()

# The checks of a module's DEPENDS that need every target of the project,
# wherever it was defined: run once the top directory has been read.
function(_vemi_check_dependencies name)
  get_target_property(dependencies ${name} VEMI_MODULE_DEPENDS)
  get_target_property(not_installed ${name} VEMI_MODULE_NO_INSTALL)
  get_target_property(own_descriptor ${name} VEMI_MODULE_DESCRIPTOR)
  get_filename_component(own_dir "${own_descriptor}" DIRECTORY)
  set(dependency_words "")
  string(ASCII 9 10 11 12 13 32 white_space) # on which the library splits dependency_libs
  foreach(dependency IN LISTS dependencies)
    if(NOT TARGET ${dependency})
      message(FATAL_ERROR "vemi_add_module(${name}): DEPENDS names ${dependency}, which is no "
                          "target; it names modules made with vemi_add_module")
    endif()
    get_target_property(is_module ${dependency} VEMI_MODULE)
    if(NOT is_module)
      message(FATAL_ERROR "vemi_add_module(${name}): DEPENDS names ${dependency}, which was not "
        "made with vemi_add_module and has no descriptor to list in dependency_libs. Give "
        "other libraries to LINK_LIBRARIES.")
    endif()
    get_target_property(descriptor ${dependency} VEMI_MODULE_DESCRIPTOR)
    cmake_path(RELATIVE_PATH descriptor BASE_DIRECTORY "${own_dir}" OUTPUT_VARIABLE relative)
    set(word "$ORIGIN/${relative}")
    if(word MATCHES "[${white_space}]")
      message(FATAL_ERROR "vemi_add_module(${name}): the descriptor of its dependency "
        "${dependency} is \"${word}\" from its own, a name with white space, which "
        "dependency_libs cannot hold: its words are separated by white space. Keep white "
        "space out of the directories between the two.")
    endif()
    string(APPEND dependency_words " ${word}")
    if(NOT not_installed)
      get_target_property(dependency_not_installed ${dependency} VEMI_MODULE_NO_INSTALL)
      if(dependency_not_installed)
        message(FATAL_ERROR "vemi_add_module(${name}): it is installed, but its dependency "
                            "${dependency} is not (NO_INSTALL)")
      endif()
    endif()
  endforeach()
  # The build-tree descriptor, now that every dependency's place is known.
  get_target_property(text ${name} VEMI_MODULE_BUILD_TEXT)
  string(REPLACE "@VEMI_DEPENDENCIES@" "${dependency_words}" text "${text}")
  file(GENERATE OUTPUT "${own_descriptor}" CONTENT "${text}")
endfunction()

function(vemi_add_module name)
  cmake_parse_arguments(PARSE_ARGV 1 arg "NO_INSTALL;EXCLUDE_FROM_ALL"
    "INSTALL_DIR;OUTPUT_DIRECTORY;COMPONENT"
    "SOURCES;LINK_LIBRARIES;DEPENDS;INTERFACE;METADATA")
  if(arg_UNPARSED_ARGUMENTS)
    message(FATAL_ERROR "vemi_add_module(${name}): unknown arguments ${arg_UNPARSED_ARGUMENTS}")
  endif()
  if(NOT arg_SOURCES)
    message(FATAL_ERROR "vemi_add_module(${name}): no SOURCES")
  endif()
  if(NOT name MATCHES "^[A-Za-z0-9_+-]+$")
    message(FATAL_ERROR "vemi_add_module(${name}): a module name has letters, digits, '_', '+' and '-' only")
  endif()
  if(name MATCHES "^[0-9]")
    message(FATAL_ERROR "vemi_add_module(${name}): a module name may not start with a digit: "
      "its module-local symbols begin with it (QX_MODULE_SYMBOL), and a C identifier cannot")
  endif()
  if(arg_NO_INSTALL AND arg_INSTALL_DIR)
    message(FATAL_ERROR "vemi_add_module(${name}): INSTALL_DIR and NO_INSTALL exclude each other")
  endif()

  get_property(module_ext GLOBAL PROPERTY VEMI_MODULE_EXT)
  get_property(descriptor_ext GLOBAL PROPERTY VEMI_DESCRIPTOR_EXT)
  get_property(objdir GLOBAL PROPERTY VEMI_OBJDIR)
  string(REGEX REPLACE "/+$" "" objdir "${objdir}")

  set(out_dir "${CMAKE_CURRENT_BINARY_DIR}")
  if(arg_OUTPUT_DIRECTORY)
    get_filename_component(out_dir "${arg_OUTPUT_DIRECTORY}" ABSOLUTE BASE_DIR "${CMAKE_CURRENT_BINARY_DIR}")
  endif()
  set(install_dir "${CMAKE_INSTALL_LIBDIR}")
  if(arg_INSTALL_DIR)
    set(install_dir "${arg_INSTALL_DIR}")
  endif()

  set(sources "")
  foreach(source IN LISTS arg_SOURCES)
    if(NOT source MATCHES "^\\$<")
      get_filename_component(source "${source}" ABSOLUTE BASE_DIR "${CMAKE_CURRENT_SOURCE_DIR}")
    endif()
    list(APPEND sources "${source}")
  endforeach()

  # INTERFACE and METADATA: a source of QX_MODULE_METADATA lines, compiled
  # into the module and its preloaded copy alike.
  if(arg_INTERFACE OR arg_METADATA)
    set(pairs "")
    foreach(interface IN LISTS arg_INTERFACE)
      if(NOT interface MATCHES "^[^/]+/[0-9]+$")
        message(FATAL_ERROR "vemi_add_module(${name}): INTERFACE ${interface} is not ID/VERSION "
                            "(VERSION decimal digits)")
      endif()
      string(REGEX REPLACE "^.*/0*([0-9])" "\\1" version "${interface}")
      string(LENGTH "${version}" digits)
      if(digits GREATER 10 OR (digits EQUAL 10 AND version STRGREATER "2147483647"))
        message(FATAL_ERROR "vemi_add_module(${name}): INTERFACE ${interface}: the version is "
                            "above 2147483647")
      endif()
      list(APPEND pairs "interface=${interface}")
    endforeach()
    foreach(pair IN LISTS arg_METADATA)
      if(NOT pair MATCHES "^[^=]+=")
        message(FATAL_ERROR "vemi_add_module(${name}): METADATA ${pair} is not key=value")
      endif()
      list(APPEND pairs "${pair}")
    endforeach()
    _vemi_module_name(metadata_module "${name}")
    set(text "/* The metadata of ${name}, written by vemi_add_module. Do not edit. */\n#include <vemi.h>\n")
    foreach(pair IN LISTS pairs)
      string(FIND "${pair}" "=" at)
      string(SUBSTRING "${pair}" 0 ${at} key)
      math(EXPR at "${at} + 1")
      string(SUBSTRING "${pair}" ${at} -1 value)
      set(literals "")
      foreach(text_part IN ITEMS key value)
        # Every byte as a hexadecimal escape: any text is a valid literal.
        string(HEX "${${text_part}}" hex)
        string(REGEX REPLACE "(..)" "\\\\x\\1" hex "${hex}")
        list(APPEND literals "\"${hex}\"")
      endforeach()
      list(GET literals 0 key_literal)
      list(GET literals 1 value_literal)
      string(APPEND text "QX_MODULE_METADATA(${metadata_module}, ${key_literal}, ${value_literal});\n")
    endforeach()
    get_property(languages GLOBAL PROPERTY ENABLED_LANGUAGES)
    # Beside the build's own files, not in the output directory, where
    # qx_dlforeachfile would list it as a module.
    set(metadata_source "${CMAKE_CURRENT_BINARY_DIR}/${name}.vemi/metadata.c")
    if(NOT "C" IN_LIST languages)
      set(metadata_source "${CMAKE_CURRENT_BINARY_DIR}/${name}.vemi/metadata.cpp")
    endif()
    file(WRITE "${metadata_source}.tmp" "${text}")
    file(COPY_FILE "${metadata_source}.tmp" "${metadata_source}" ONLY_IF_DIFFERENT)
    file(REMOVE "${metadata_source}.tmp")
    list(APPEND sources "${metadata_source}")
  endif()

  set(dlname "${name}${module_ext}")
  set(descriptor_name "${name}${descriptor_ext}")
  _vemi_module_name(module_name "${name}")
  vemi_module_archive_name(archive "${name}")

  # A shared library, so that other modules can link against it; its SONAME
  # is its file name, under which the host's loader finds it already loaded
  # once the descriptor has opened it. No build RPATH: in the build tree as
  # when installed, the descriptor is what opens a module's dependencies.
  add_library(${name} SHARED ${sources})
  set_target_properties(${name} PROPERTIES
    PREFIX "" SUFFIX "${module_ext}" OUTPUT_NAME "${name}"
    LIBRARY_OUTPUT_DIRECTORY "$<1:${out_dir}/${objdir}>"
    RUNTIME_OUTPUT_DIRECTORY "$<1:${out_dir}/${objdir}>"
    SKIP_BUILD_RPATH ON
    VEMI_MODULE ON
    VEMI_MODULE_NAME "${module_name}"
    VEMI_MODULE_ARCHIVE "${archive}"
    VEMI_MODULE_SOURCES "${sources}"
    VEMI_MODULE_LINK_LIBRARIES "${arg_LINK_LIBRARIES}"
    VEMI_MODULE_DEPENDS "${arg_DEPENDS}"
    VEMI_MODULE_DESCRIPTOR "${out_dir}/${descriptor_name}"
    VEMI_MODULE_DESCRIPTOR_NAME "${descriptor_name}"
    VEMI_MODULE_INSTALL_DIR "${install_dir}"
    VEMI_MODULE_NO_INSTALL "${arg_NO_INSTALL}")
  _vemi_header_dirs(header_dirs)
  target_include_directories(${name} PRIVATE "${header_dirs}")
  if(arg_LINK_LIBRARIES)
    target_link_libraries(${name} PRIVATE ${arg_LINK_LIBRARIES})
  endif()
  if(arg_DEPENDS)
    target_link_libraries(${name} PRIVATE ${arg_DEPENDS})
  endif()

  # The build-tree descriptor. With dependencies it is written once the top
  # directory has been read (_vemi_check_dependencies), when their places
  # are known.
  _vemi_descriptor_text(text "${descriptor_name}" "${dlname}" "${archive}" "no")
  if(IS_ABSOLUTE "${install_dir}")
    set(libdir "${install_dir}")
  else()
    set(libdir "${CMAKE_INSTALL_PREFIX}/${install_dir}")
  endif()
  string(REPLACE "@VEMI_LIBDIR@" "${libdir}" text "${text}")
  if(arg_DEPENDS)
    set_target_properties(${name} PROPERTIES VEMI_MODULE_BUILD_TEXT "${text}")
    cmake_language(EVAL CODE "cmake_language(DEFER DIRECTORY [[${CMAKE_SOURCE_DIR}]]
                                CALL _vemi_check_dependencies [[${name}]])")
  else()
    string(REPLACE "@VEMI_DEPENDENCIES@" "" text "${text}")
    file(GENERATE OUTPUT "${out_dir}/${descriptor_name}" CONTENT "${text}")
  endif()

  if(arg_NO_INSTALL)
    return()
  endif()

  # The installed module and descriptor. The directories are taken against
  # the prefix given at install time (cmake --install --prefix).
  set(install_args "")
  if(arg_COMPONENT)
    list(APPEND install_args COMPONENT "${arg_COMPONENT}")
  endif()
  if(arg_EXCLUDE_FROM_ALL)
    list(APPEND install_args EXCLUDE_FROM_ALL)
  endif()
  install(TARGETS ${name} LIBRARY DESTINATION "${install_dir}" RUNTIME DESTINATION "${install_dir}"
          ${install_args})
  set(dependency_dirs "")
  foreach(dependency IN LISTS arg_DEPENDS)
    string(APPEND dependency_dirs
      " \"$<TARGET_PROPERTY:${dependency},VEMI_MODULE_INSTALL_DIR>\" \"$<TARGET_PROPERTY:${dependency},VEMI_MODULE_DESCRIPTOR_NAME>\"")
  endforeach()
  _vemi_descriptor_text(text "${descriptor_name}" "${dlname}" "${archive}" "yes")
  string(REPLACE "\\" "\\\\" text "${text}")
  string(REPLACE "\"" "\\\"" text "${text}")
  string(REPLACE "\$" "\\\$" text "${text}")
  # Each dependency is named from this descriptor's directory ($ORIGIN), when
  # both directories are under the prefix or neither is; else by its path.
  install(CODE "
    set(vemi_libdir \"${install_dir}\")
    set(vemi_relative_libdir ON)
    if(IS_ABSOLUTE \"\${vemi_libdir}\")
      set(vemi_relative_libdir OFF)
    else()
      set(vemi_libdir \"\${CMAKE_INSTALL_PREFIX}/\${vemi_libdir}\")
    endif()
    cmake_path(SET vemi_libdir NORMALIZE \"\${vemi_libdir}\")
    string(REGEX REPLACE \"(.)/$\" \"\\\\1\" vemi_libdir \"\${vemi_libdir}\")
    set(vemi_dependencies \"\")
    string(ASCII 9 10 11 12 13 32 vemi_white_space)
    set(vemi_pairs ${dependency_dirs})
    while(vemi_pairs)
      list(POP_FRONT vemi_pairs vemi_dir vemi_descriptor)
      set(vemi_relative OFF)
      if(NOT IS_ABSOLUTE \"\${vemi_dir}\")
        set(vemi_relative ON)
        set(vemi_dir \"\${CMAKE_INSTALL_PREFIX}/\${vemi_dir}\")
      endif()
      cmake_path(SET vemi_path NORMALIZE \"\${vemi_dir}/\${vemi_descriptor}\")
      if(vemi_relative STREQUAL vemi_relative_libdir)
        cmake_path(RELATIVE_PATH vemi_path BASE_DIRECTORY \"\${vemi_libdir}\")
        set(vemi_path \"$ORIGIN/\${vemi_path}\")
      endif()
      if(vemi_path MATCHES \"[\${vemi_white_space}]\")
        message(FATAL_ERROR \"vemi_add_module(${name}): the descriptor of a dependency is \"
          \"installed as \\\"\${vemi_path}\\\", a name with white space, which \"
          \"dependency_libs cannot hold: its words are separated by white space. Keep white \"
          \"space out of the directories between the two.\")
      endif()
      string(APPEND vemi_dependencies \" \${vemi_path}\")
    endwhile()
    set(vemi_text \"${text}\")
    string(REPLACE \"@VEMI_LIBDIR@\" \"\${vemi_libdir}\" vemi_text \"\${vemi_text}\")
    string(REPLACE \"@VEMI_DEPENDENCIES@\" \"\${vemi_dependencies}\" vemi_text \"\${vemi_text}\")
    set(vemi_file \"\$ENV{DESTDIR}\${vemi_libdir}/${descriptor_name}\")
    message(STATUS \"Installing: \${vemi_file}\")
    file(WRITE \"\${vemi_file}\" \"\${vemi_text}\")
    list(APPEND CMAKE_INSTALL_MANIFEST_FILES \"\${vemi_file}\")
  " ${install_args})
endfunction()

# The static copy of a module for preloading, made once: <module>-preloaded,
# from the module's sources with its include directories, definitions and
# options, linked with its libraries and the static copies of the modules it
# depends on.
function(_vemi_static_variant module)
  set(static "${module}-preloaded")
  if(TARGET ${static})
    return()
  endif()
  if(NOT TARGET ${module})
    message(FATAL_ERROR "vemi_add_preloaded: no module ${module}")
  endif()
  get_target_property(is_module ${module} VEMI_MODULE)
  if(NOT is_module)
    message(FATAL_ERROR "vemi_add_preloaded: ${module} was not made by vemi_add_module")
  endif()
  get_target_property(sources ${module} VEMI_MODULE_SOURCES)
  get_target_property(libraries ${module} VEMI_MODULE_LINK_LIBRARIES)
  get_target_property(dependencies ${module} VEMI_MODULE_DEPENDS)

  add_library(${static} STATIC ${sources})
  set_target_properties(${static} PROPERTIES POSITION_INDEPENDENT_CODE ON)
  foreach(property IN ITEMS C_STANDARD C_STANDARD_REQUIRED C_EXTENSIONS
                            CXX_STANDARD CXX_STANDARD_REQUIRED CXX_EXTENSIONS
                            C_VISIBILITY_PRESET CXX_VISIBILITY_PRESET)
    get_target_property(value ${module} ${property})
    if(NOT value STREQUAL "value-NOTFOUND")
      set_target_properties(${static} PROPERTIES ${property} "${value}")
    endif()
  endforeach()
  target_include_directories(${static} PRIVATE "$<TARGET_PROPERTY:${module},INCLUDE_DIRECTORIES>")
  target_compile_definitions(${static} PRIVATE "$<TARGET_PROPERTY:${module},COMPILE_DEFINITIONS>")
  target_compile_options(${static} PRIVATE "$<TARGET_PROPERTY:${module},COMPILE_OPTIONS>")
  if(libraries)
    target_link_libraries(${static} PUBLIC ${libraries})
  endif()
  foreach(dependency IN LISTS dependencies)
    _vemi_static_variant(${dependency})
    target_link_libraries(${static} PUBLIC ${dependency}-preloaded)
  endforeach()
endfunction()

function(vemi_add_preloaded target)
  cmake_parse_arguments(PARSE_ARGV 1 arg "" "TABLE" "MODULES")
  if(arg_UNPARSED_ARGUMENTS)
    message(FATAL_ERROR "vemi_add_preloaded(${target}): unknown arguments ${arg_UNPARSED_ARGUMENTS}")
  endif()
  if(NOT TARGET ${target})
    message(FATAL_ERROR "vemi_add_preloaded: no target ${target}")
  endif()
  if(NOT arg_MODULES)
    message(FATAL_ERROR "vemi_add_preloaded(${target}): no MODULES")
  endif()
  get_property(languages GLOBAL PROPERTY ENABLED_LANGUAGES)
  if(NOT "C" IN_LIST languages)
    message(FATAL_ERROR "vemi_add_preloaded(${target}): the table is C; enable the C language")
  endif()
  set(table vemi_preloaded_symbols)
  if(arg_TABLE)
    set(table "${arg_TABLE}")
  endif()
  if(NOT table MATCHES "^[A-Za-z_][A-Za-z0-9_]*$")
    message(FATAL_ERROR "vemi_add_preloaded(${target}): TABLE ${table} is no C identifier")
  endif()
  get_property(script GLOBAL PROPERTY VEMI_MODULES_SCRIPT)
  set(nm "${CMAKE_NM}")
  if(NOT nm)
    find_program(VEMI_NM NAMES nm llvm-nm REQUIRED)
    set(nm "${VEMI_NM}")
  endif()

  # The section of the metadata notes (QX_MODULE_METADATA in vemi.h): PE
  # section names have at most 8 characters.
  if(WIN32)
    set(meta_section .qxmeta)
  else()
    set(meta_section .note.vemi.meta)
  endif()
  set(objcopy "${CMAKE_OBJCOPY}")
  if(NOT objcopy)
    find_program(VEMI_OBJCOPY NAMES objcopy llvm-objcopy REQUIRED)
    set(objcopy "${VEMI_OBJCOPY}")
  endif()
  set(linker "${CMAKE_LINKER}")
  if(NOT linker)
    find_program(VEMI_LD NAMES ld ld.lld)
    set(linker "${VEMI_LD}")
  endif()
  set(big_endian OFF)
  if(CMAKE_C_BYTE_ORDER STREQUAL "BIG_ENDIAN")
    set(big_endian ON)
  endif()

  list(REMOVE_DUPLICATES arg_MODULES)

  set(dir "${CMAKE_CURRENT_BINARY_DIR}/${target}.vemi")
  set(inputs "")
  set(archives "")
  foreach(module IN LISTS arg_MODULES)
    _vemi_static_variant(${module})
    get_target_property(archive ${module} VEMI_MODULE_ARCHIVE)
    string(APPEND inputs "set(VEMI_TABLE_OBJECTS_${module} \"$<TARGET_OBJECTS:${module}-preloaded>\")\n"
                         "list(APPEND VEMI_TABLE_MODULES \"${archive}\")\n"
                         "list(APPEND VEMI_TABLE_ARCHIVES \"$<TARGET_FILE:${module}-preloaded>\")\n"
                         "list(APPEND VEMI_TABLE_TARGETS \"${module}\")\n")
    list(APPEND archives ${module}-preloaded)
  endforeach()
  file(GENERATE OUTPUT "${dir}/inputs-$<CONFIG>.cmake" CONTENT "${inputs}")
  file(CONFIGURE OUTPUT "${dir}/include/vemi_preloaded.h" @ONLY CONTENT "\
/* The preloaded symbol table of ${target}, made by vemi_add_preloaded.
   Hand it to qx_dlpreload_default before qx_dlinit. */
#ifndef VEMI_PRELOADED_H
#define VEMI_PRELOADED_H

#include <vemi.h>

#ifdef __cplusplus
extern \"C\" {
#endif

extern const qx_dlsymlist ${table}[];
#define VEMI_PRELOADED_SYMBOLS ${table}

#ifdef __cplusplus
}
#endif

#endif
")

  set(output "${dir}/${table}.c")
  add_custom_command(OUTPUT "${output}"
    COMMAND "${CMAKE_COMMAND}" "-DVEMI_NM=${nm}" "-DVEMI_OBJCOPY=${objcopy}" "-DVEMI_LD=${linker}"
            "-DVEMI_META_SECTION=${meta_section}"
            "-DVEMI_BIG_ENDIAN=${big_endian}" "-DVEMI_TABLE_INPUTS=${dir}/inputs-$<CONFIG>.cmake"
            "-DVEMI_TABLE_NAME=${table}" "-DVEMI_TABLE_TARGET=${target}"
            "-DVEMI_TABLE_OUTPUT=${output}" -P "${script}"
    DEPENDS ${archives} "${script}" "${dir}/inputs-$<CONFIG>.cmake"
    COMMENT "Writing the preloaded symbol table of ${target}"
    VERBATIM)
  target_sources(${target} PRIVATE "${output}")
  _vemi_header_dirs(header_dirs)
  target_include_directories(${target} PRIVATE "${dir}/include" "${header_dirs}")
  target_link_libraries(${target} PRIVATE ${archives})
endfunction()
