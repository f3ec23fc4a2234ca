# The two files deken puts beside an archive: DEK.sha256, its SHA-256 in the form sha256sum writes
# and checks ("HASH  NAME"), and DEK.txt, the objects file that Pd's package manager shows (one line
# per object: its name, a tab, a short description).
#
#   cmake -DDEK=path/to/NAME.dek -DOBJECTS=help/objects.txt -P cmake/dekfiles.cmake

file(SHA256 "${DEK}" hash)
get_filename_component(name "${DEK}" NAME)
file(WRITE "${DEK}.sha256" "${hash}  ${name}\n")
configure_file("${OBJECTS}" "${DEK}.txt" COPYONLY)
