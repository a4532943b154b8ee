# The API references built into the programs: unity.md, unreal_ue4.md and
# unreal_ue5.md from QLIX_API_REFS_DIR, embedded as byte arrays by a
# generated source. The defaults are the small sample references of this
# folder; a release build points the setting at the real references.
set(QLIX_API_REFS_DIR "${CMAKE_CURRENT_LIST_DIR}/data" CACHE PATH
  "Folder with unity.md, unreal_ue4.md and unreal_ue5.md, the API references built into the programs")
set(_qlix_api_refs_out ${CMAKE_BINARY_DIR}/generated/api_refs_data.cpp)
set(_qlix_api_refs_inputs ${QLIX_API_REFS_DIR}/unity.md ${QLIX_API_REFS_DIR}/unreal_ue4.md
  ${QLIX_API_REFS_DIR}/unreal_ue5.md)
add_custom_command(OUTPUT ${_qlix_api_refs_out}
  COMMAND ${CMAKE_COMMAND} -DDIR=${QLIX_API_REFS_DIR} -DOUT=${_qlix_api_refs_out}
    -P ${CMAKE_CURRENT_LIST_DIR}/embed.cmake
  DEPENDS ${_qlix_api_refs_inputs} ${CMAKE_CURRENT_LIST_DIR}/embed.cmake
  COMMENT "Embedding the API references"
  VERBATIM)
target_sources(qlix_lib PRIVATE ${_qlix_api_refs_out})
