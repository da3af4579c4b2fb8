cmake_minimum_required(VERSION 3.25)
# Run by the build (cmake -P): makes the pages served by the HTTP side into
# one C++ source. Each page is NAME.html beside NAME.css and NAME.js; the
# html names them as a browser opening the file from disk would load them:
#   <link rel="stylesheet" href="NAME.css">   and   <script src="NAME.js"></script>
# and the script both pages share, <script src="live.js"></script>; each of
# those lines becomes the file's text inline (<style>, <script>),
# so that a page is served as one document.
#   cmake -DDIR=pages -DOUT=pages.cpp -DPAGES=grid:gridPage,camera:cameraPage -P embed.cmake
# (each page, then after ':' the C++ function that gives it; see camera_pages.h)
get_filename_component(_out_dir ${OUT} DIRECTORY)
set(_code "// Made by src/recv/http/pages/embed.cmake from the files in src/recv/http/pages/:\n")
string(APPEND _code "// edit those, not this.\n\n#include \"recv/http/camera_pages.h\"\n\n")
string(APPEND _code "namespace camcast::recv {\n")
string(REPLACE "," ";" _pages "${PAGES}")
foreach(_entry ${_pages})
  string(REPLACE ":" ";" _parts "${_entry}")
  list(GET _parts 0 _name)
  list(GET _parts 1 _function)
  file(READ ${DIR}/${_name}.html _html)
  file(READ ${DIR}/${_name}.css _css)
  file(READ ${DIR}/${_name}.js _js)
  file(READ ${DIR}/live.js _live)
  foreach(_pair "<link rel=\"stylesheet\" href=\"${_name}.css\">|style|_css"
                "<script src=\"live.js\"></script>|script|_live"
                "<script src=\"${_name}.js\"></script>|script|_js")
    string(REPLACE "|" ";" _pair "${_pair}")
    list(GET _pair 0 _tag)
    list(GET _pair 1 _element)
    list(GET _pair 2 _var)
    string(FIND "${_html}" "${_tag}" _at)
    if(_at EQUAL -1)
      message(FATAL_ERROR "${DIR}/${_name}.html: no line ${_tag}")
    endif()
    string(REPLACE "${_tag}" "<${_element}>\n${${_var}}</${_element}>" _html "${_html}")
  endforeach()
  # The page as served, kept beside the source for a look.
  file(WRITE ${_out_dir}/${_name}.page.html "${_html}")
  file(READ ${_out_dir}/${_name}.page.html _hex HEX)
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," _bytes "${_hex}")
  string(APPEND _code "\nnamespace {\nconstexpr unsigned char k_${_name}[] = {${_bytes}};\n}\n")
  string(APPEND _code "std::string_view ${_function}() {\n")
  string(APPEND _code "  return {reinterpret_cast<const char*>(k_${_name}), sizeof k_${_name}};\n}\n")
endforeach()
string(APPEND _code "\n}  // namespace camcast::recv\n")
# Written only when it changed, so that a rerun rebuilds nothing.
file(CONFIGURE OUTPUT ${OUT} CONTENT "${_code}" @ONLY)
