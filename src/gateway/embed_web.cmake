# Writes OUTPUT: every file of SOURCE_DIR as a byte array, with its content
# type and an ETag from its SHA-256, behind FindWebAsset (web_assets.h).
# Run as `cmake -DSOURCE_DIR=... -DOUTPUT=... -P embed_web.cmake`.
file(GLOB files RELATIVE ${SOURCE_DIR} ${SOURCE_DIR}/*)
list(SORT files)
set(arrays "")
set(table "")
set(i 0)
foreach(name IN LISTS files)
    if(IS_DIRECTORY ${SOURCE_DIR}/${name})
        continue()
    endif()
    file(READ ${SOURCE_DIR}/${name} hex HEX)
    file(SHA256 ${SOURCE_DIR}/${name} sum)
    string(SUBSTRING ${sum} 0 20 tag)
    string(LENGTH "${hex}" hexLength)
    math(EXPR size "${hexLength} / 2")
    string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
    string(REGEX REPLACE "((0x..,){32})" "\\1\n" bytes "${bytes}")
    if(name MATCHES "\\.html$")
        set(type "text/html; charset=utf-8")
    elseif(name MATCHES "\\.css$")
        set(type "text/css; charset=utf-8")
    elseif(name MATCHES "\\.js$")
        set(type "text/javascript; charset=utf-8")
    elseif(name MATCHES "\\.svg$")
        set(type "image/svg+xml")
    elseif(name MATCHES "\\.png$")
        set(type "image/png")
    else()
        set(type "application/octet-stream")
    endif()
    string(APPEND arrays "const unsigned char a${i}[] = {\n${bytes}0};\n")
    string(APPEND table "    {\"${name}\", \"${type}\", {reinterpret_cast<const char*>(a${i}), ${size}}, \"\\\"${tag}\\\"\"},\n")
    math(EXPR i "${i} + 1")
endforeach()
file(WRITE ${OUTPUT}.tmp "// Written by embed_web.cmake from src/gateway/web/; do not edit.\n"
    "#include \"gateway/web_assets.h\"\n\nnamespace ordrelay {\nnamespace {\n\n${arrays}\n"
    "const WebAsset assets[] = {\n${table}};\n\n}  // namespace\n\n"
    "const WebAsset* FindWebAsset(std::string_view name) {\n"
    "    for (const WebAsset& a : assets)\n        if (a.name == name) return &a;\n    return nullptr;\n}\n\n"
    "}  // namespace ordrelay\n")
file(COPY_FILE ${OUTPUT}.tmp ${OUTPUT} ONLY_IF_DIFFERENT)
