# Run by `cmake --install`: writes lyn_howtodo.desktop into the install folder
# from LYN_DESKTOP_TEMPLATE, with the installed paths of the console, its
# folder and its icon. Paths are quoted by the desktop entry rules, so a
# folder with spaces, quotes, dollars or percent signs still launches.
get_filename_component(prefix "${CMAKE_INSTALL_PREFIX}" ABSOLUTE)

# A string value: a backslash is written as two.
function(desktop_string out value)
    string(REPLACE "\\" "\\\\" value "${value}")
    set(${out} "${value}" PARENT_SCOPE)
endfunction()

# One argument of Exec: inside double quotes, \ " ` $ take a backslash; % is
# doubled so that it is no field code; then the whole is a string value.
function(desktop_exec_arg out value)
    string(REPLACE "\\" "\\\\" value "${value}")
    string(REPLACE "\"" "\\\"" value "${value}")
    string(REPLACE "`" "\\`" value "${value}")
    string(REPLACE "$" "\\$" value "${value}")
    string(REPLACE "%" "%%" value "${value}")
    desktop_string(value "\"${value}\"")
    set(${out} "${value}" PARENT_SCOPE)
endfunction()

desktop_exec_arg(LYN_DESKTOP_EXEC "${prefix}/lyn_howtodo")
desktop_string(LYN_DESKTOP_PATH "${prefix}")
desktop_string(LYN_DESKTOP_ICON "${prefix}/lyn_howtodo.svg")
set(entry "$ENV{DESTDIR}${prefix}/lyn_howtodo.desktop")
message(STATUS "Installing: ${entry}")
configure_file("${LYN_DESKTOP_TEMPLATE}" "${entry}" @ONLY)
