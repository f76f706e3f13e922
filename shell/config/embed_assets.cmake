# Writes a C++ source holding one compressed asset as a constant array and the
# `embedded_assets` table that points at it.
# Inputs: INPUT (the compressed file), ASSET_PATH (its lookup path), OUTPUT (the .cpp).
file(READ "${INPUT}" hex HEX)
string(LENGTH "${hex}" hex_len)
if(hex_len EQUAL 0)
  message(FATAL_ERROR "embed_assets: ${INPUT} is empty")
endif()
# Lines of 16 bytes keep the generated file readable.
string(REGEX REPLACE "(................................)" "\\1\n    " hex "${hex}")
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
file(WRITE "${OUTPUT}.tmp" "// Generated from ${INPUT} by embed_assets.cmake. Do not edit.
#include \"config/asset_table.h\"

namespace korvane_config {
namespace {
constexpr std::uint8_t kIndexHtmlBr[] = {
    ${bytes}
};
}  // namespace

AssetTable embedded_assets() {
  return AssetTable(AssetTable::Entries{{\"${ASSET_PATH}\", std::span<const std::uint8_t>(kIndexHtmlBr)}});
}

}  // namespace korvane_config
")
file(COPY_FILE "${OUTPUT}.tmp" "${OUTPUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUTPUT}.tmp")
