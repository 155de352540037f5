# The banner text and the logo are kept readable here and compressed into the
# module at build time.
set(_awesome_gen "${CMAKE_CURRENT_BINARY_DIR}/awesome_gen")
set(_awesome_header "${_awesome_gen}/awesome_texts.hpp")
add_custom_command(
  OUTPUT "${_awesome_header}"
  COMMAND "${CMAKE_COMMAND}" -E make_directory "${_awesome_gen}"
  COMMAND "${Python_EXECUTABLE}" "${dir}/compress_texts.py" "${_awesome_header}"
          "kBanner=${dir}/banner.txt" "kLogo=${dir}/logo.txt"
  DEPENDS "${dir}/compress_texts.py" "${dir}/banner.txt" "${dir}/logo.txt"
  COMMENT "Compressing the banner text and the logo"
  VERBATIM)
target_sources(${target} PRIVATE "${_awesome_header}")
target_include_directories(${target} PRIVATE "${_awesome_gen}")
