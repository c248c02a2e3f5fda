# Run by cmake --install after everything else is installed: writes the package receipt that the
# uninstaller reads, so that `ZELK_INSTALL_ROOT=PREFIX "Zelk-i Control Uninstaller"` removes what
# the install put there. The receipt is the package simulator's old-style receipt (sim/pkgdb):
#   PREFIX/Library/Receipts/<ZELK_RECEIPT_NAME>/Contents/Archive.bom
# whose bill of materials lists each installed file, and each folder of the product's own (a
# folder named for the product, and the folders inside it), as "./" and its path in PREFIX.
# Shared folders such as bin or lib are not listed. Installing again merges with the receipt
# already there: the same install leaves it as it was, a smaller one keeps the earlier paths, so
# nothing installed is ever left out of it.

set(zelk_receipt_header "ZELKBOM 1")
# Names that mark a folder as the product's own (the uninstaller's product names).
set(zelk_receipt_product_names "ZelkFireWire" "Zelk-i Control" "zelkfw")

set(zelk_receipt_root "$ENV{DESTDIR}${CMAKE_INSTALL_PREFIX}")
cmake_path(NORMAL_PATH zelk_receipt_root)
set(zelk_receipt_bom "${zelk_receipt_root}/Library/Receipts/${ZELK_RECEIPT_NAME}/Contents/Archive.bom")

set(zelk_receipt_lines)
if(EXISTS "${zelk_receipt_bom}")
  file(STRINGS "${zelk_receipt_bom}" zelk_receipt_previous)
  list(POP_FRONT zelk_receipt_previous zelk_receipt_previous_header)
  if(zelk_receipt_previous_header STREQUAL zelk_receipt_header)
    list(APPEND zelk_receipt_lines ${zelk_receipt_previous})
  endif()
endif()

foreach(zelk_receipt_file IN LISTS CMAKE_INSTALL_MANIFEST_FILES)
  cmake_path(RELATIVE_PATH zelk_receipt_file BASE_DIRECTORY "${zelk_receipt_root}"
             OUTPUT_VARIABLE zelk_receipt_relative)
  if(zelk_receipt_relative MATCHES "^\\.\\./|^\\.\\.$|^/|^$")
    message(WARNING "Not in the receipt (outside ${zelk_receipt_root}): ${zelk_receipt_file}")
    continue()
  endif()
  list(APPEND zelk_receipt_lines "./${zelk_receipt_relative}")
  # The product's folders on the way: from the first component that names the product.
  string(REPLACE "/" ";" zelk_receipt_parts "${zelk_receipt_relative}")
  list(POP_BACK zelk_receipt_parts)
  set(zelk_receipt_folder ".")
  set(zelk_receipt_owned FALSE)
  foreach(zelk_receipt_part IN LISTS zelk_receipt_parts)
    string(APPEND zelk_receipt_folder "/${zelk_receipt_part}")
    foreach(zelk_receipt_name IN LISTS zelk_receipt_product_names)
      string(FIND "${zelk_receipt_part}" "${zelk_receipt_name}" zelk_receipt_at)
      if(NOT zelk_receipt_at EQUAL -1)
        set(zelk_receipt_owned TRUE)
      endif()
    endforeach()
    if(zelk_receipt_owned)
      list(APPEND zelk_receipt_lines "${zelk_receipt_folder}")
    endif()
  endforeach()
endforeach()
list(REMOVE_DUPLICATES zelk_receipt_lines)
list(SORT zelk_receipt_lines)

string(JOIN "\n" zelk_receipt_text "${zelk_receipt_header}" ${zelk_receipt_lines})
string(APPEND zelk_receipt_text "\n")
set(zelk_receipt_old_text "")
if(EXISTS "${zelk_receipt_bom}")
  file(READ "${zelk_receipt_bom}" zelk_receipt_old_text)
endif()
if(zelk_receipt_text STREQUAL zelk_receipt_old_text)
  message(STATUS "Up-to-date: ${zelk_receipt_bom}")
else()
  message(STATUS "Installing: ${zelk_receipt_bom}")
  # Written whole or not at all: to a temporary beside it, read back, then renamed over it. A
  # write cut short (a full disk, a file-size limit) fails the install and leaves the receipt
  # that was there as it was.
  string(RANDOM LENGTH 12 zelk_receipt_chance)
  get_filename_component(zelk_receipt_folder "${zelk_receipt_bom}" DIRECTORY)
  set(zelk_receipt_temporary "${zelk_receipt_folder}/.Archive.bom.${zelk_receipt_chance}.tmp")
  # What an earlier install cut short left (cmake ended by the limit's signal, or stopped by the
  # failed write) goes first.
  file(GLOB zelk_receipt_unfinished "${zelk_receipt_folder}/.Archive.bom.*.tmp")
  if(zelk_receipt_unfinished)
    file(REMOVE ${zelk_receipt_unfinished})
  endif()
  file(WRITE "${zelk_receipt_temporary}" "${zelk_receipt_text}")
  file(READ "${zelk_receipt_temporary}" zelk_receipt_written)
  if(NOT zelk_receipt_written STREQUAL zelk_receipt_text)
    file(REMOVE "${zelk_receipt_temporary}")
    message(FATAL_ERROR "${zelk_receipt_bom} not saved (it cannot be written whole)")
  endif()
  file(RENAME "${zelk_receipt_temporary}" "${zelk_receipt_bom}" RESULT zelk_receipt_renamed)
  if(NOT zelk_receipt_renamed EQUAL 0)
    file(REMOVE "${zelk_receipt_temporary}")
    message(FATAL_ERROR "${zelk_receipt_bom} not saved (it cannot be replaced: ${zelk_receipt_renamed})")
  endif()
endif()
list(APPEND CMAKE_INSTALL_MANIFEST_FILES "${zelk_receipt_bom}")
