# The schema files of the system, at their schema paths, and the ones that get
# a typed client: the thirteen services of the gateway record.
set(VLK_SCHEMA_FILES
  common/box.proto
  common/security_context.proto
  common/users.proto
  common/end_device.proto
  common/peripheral_device.proto
  common/filetrans.proto
  common/message.proto
  common/gateway.proto
  common/file_handler.proto
  common/media_meta.proto
  common/apk_shell.proto
  common/browseronly.proto
  sys/package_manager.proto
  sys/ingress.proto
  sys/btrfs.proto
  sys/dirmon.proto
  sys/tvos.proto
  sys/version.proto
  sys/network_manager.proto
  sys/hal.proto
  sys/btled.proto
  sys/event.proto
  sys/devopt.proto
  localdevice/remote-control.proto
  localdevice/photo.proto
  localdevice/contacts.proto
  localdevice/dialog.proto
  localdevice/local-launch.proto
  localdevice/clipboard.proto
  localdevice/remote-input-method.proto
  localdevice/client.proto
  localdevice/device.proto
  localdevice/network.proto
  localdevice/permission.proto
  localdevice/config.proto
  localdevice/cloud-driver.proto
  localdevice/oneway-sync.proto
  baseos/hserver.proto
  baseos/driver.proto
  baseos/osupgrader.proto
  baseos/fault-fix.proto
  baseos/power.proto)

set(VLK_CLIENT_SCHEMA_FILES
  common/box.proto
  common/security_context.proto
  common/users.proto
  common/end_device.proto
  common/peripheral_device.proto
  common/filetrans.proto
  common/message.proto
  sys/package_manager.proto
  sys/ingress.proto
  sys/btrfs.proto
  sys/dirmon.proto
  sys/tvos.proto
  sys/version.proto)

# The schema files whose services have client-streaming or bidirectional
# methods: they get a typed client too, outside the gateway record.
set(VLK_STREAM_CLIENT_SCHEMA_FILES
  common/file_handler.proto
  common/media_meta.proto
  sys/btled.proto
  localdevice/remote-control.proto)

# Runs protoc (and the client plugin where a file has a client) on every
# schema file; returns the generated sources. The plugin also writes the
# GoogleMock mocks of the server interfaces and of the clients' stubs, listed
# in VLK_MOCK_HEADERS, and
# the server interfaces that only the testing library compiles
# (VLK_SERVER_SOURCES), and each such file's reference page, x.dox, which
# the API reference (docs/) reads. VLK_GENERATED_FILES lists every output.
function(vlk_generate_schemas schema_out client_out)
  set(schema_srcs)
  set(client_srcs)
  set(mock_hdrs)
  set(server_srcs)
  set(generated)
  set(all_protos)
  foreach(proto ${VLK_SCHEMA_FILES})
    list(APPEND all_protos ${CMAKE_SOURCE_DIR}/${proto})
  endforeach()
  foreach(proto ${VLK_SCHEMA_FILES})
    string(REGEX REPLACE "\\.proto$" "" base ${proto})
    set(outputs ${GEN_DIR}/${base}.pb.cc ${GEN_DIR}/${base}.pb.h)
    set(plugin_args)
    set(plugin_dep)
    if(proto IN_LIST VLK_CLIENT_SCHEMA_FILES OR proto IN_LIST VLK_STREAM_CLIENT_SCHEMA_FILES)
      list(APPEND outputs ${GEN_DIR}/${base}.client.cc ${GEN_DIR}/${base}.client.h
                          ${GEN_DIR}/${base}.server.cc ${GEN_DIR}/${base}.server.h
                          ${GEN_DIR}/mocks/${base}.mock.h ${GEN_DIR}/mocks/${base}.client_mock.h
                          ${GEN_DIR}/${base}.dox)
      list(APPEND server_srcs ${GEN_DIR}/${base}.server.cc)
      list(APPEND client_srcs ${GEN_DIR}/${base}.client.cc)
      list(APPEND mock_hdrs ${GEN_DIR}/mocks/${base}.mock.h ${GEN_DIR}/mocks/${base}.client_mock.h)
      set(plugin_args --plugin=protoc-gen-vlk=$<TARGET_FILE:protoc-gen-vlk> --vlk_out=${GEN_DIR})
      set(plugin_dep protoc-gen-vlk)
    endif()
    list(APPEND schema_srcs ${GEN_DIR}/${base}.pb.cc)
    list(APPEND generated ${outputs})
    add_custom_command(
      OUTPUT ${outputs}
      COMMAND ${CMAKE_COMMAND} -E make_directory ${GEN_DIR}
      COMMAND ${PROTOC} -I${CMAKE_SOURCE_DIR} -I${Protobuf_INCLUDE_DIRS}
              --cpp_out=${GEN_DIR} ${plugin_args} ${proto}
      WORKING_DIRECTORY ${CMAKE_SOURCE_DIR}
      DEPENDS ${all_protos} ${plugin_dep}
      COMMENT "Generating code for ${proto}"
      VERBATIM)
  endforeach()
  set(VLK_GENERATED_FILES ${generated} PARENT_SCOPE)
  set(${schema_out} ${schema_srcs} PARENT_SCOPE)
  set(${client_out} ${client_srcs} PARENT_SCOPE)
  set(VLK_MOCK_HEADERS ${mock_hdrs} PARENT_SCOPE)
  set(VLK_SERVER_SOURCES ${server_srcs} PARENT_SCOPE)
endfunction()
