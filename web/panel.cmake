# The browser panel: npm packages from the lock file, then web/build.mjs, which bundles the
# panel and writes the C++ table that embeds its files. Only the table depends on web/, so a
# change there rebuilds the panel, that one file and the links.
find_program(YW_NODE node REQUIRED)
find_program(YW_NPM npm REQUIRED)

set(panel_dir ${PROJECT_SOURCE_DIR}/web)
set(panel_out ${CMAKE_BINARY_DIR}/panel)
file(GLOB_RECURSE panel_inputs CONFIGURE_DEPENDS ${panel_dir}/src/* ${panel_dir}/assets/* ${panel_dir}/test/*)
list(APPEND panel_inputs ${panel_dir}/build.mjs ${panel_dir}/package.json ${panel_dir}/tsconfig.json)

add_custom_command(
  OUTPUT ${panel_out}/deps.stamp
  COMMAND bash ${panel_dir}/deps.sh
  COMMAND ${CMAKE_COMMAND} -E touch ${panel_out}/deps.stamp
  DEPENDS ${panel_dir}/package-lock.json ${panel_dir}/deps.sh
  COMMENT "Installing the panel's npm packages"
  VERBATIM)

add_custom_command(
  OUTPUT ${panel_out}/panel_files.cpp ${panel_out}/build.stamp
  COMMAND ${YW_NODE} ${panel_dir}/build.mjs --out ${panel_out}/dist --table ${panel_out}/panel_files.cpp
          --tests ${panel_out}/tests
  COMMAND ${CMAKE_COMMAND} -E touch ${panel_out}/build.stamp
  DEPENDS ${panel_inputs} ${panel_out}/deps.stamp
  WORKING_DIRECTORY ${panel_dir}
  COMMENT "Building the panel"
  VERBATIM)

target_sources(yw_daemon PRIVATE ${panel_out}/panel_files.cpp)
# A change to the panel rebuilds its table alone, not a unity batch of the daemon's files.
set_source_files_properties(${panel_out}/panel_files.cpp PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
if(TARGET yw_daemon_test)
  # The table's tests check its digests.
  target_link_libraries(yw_daemon_test PRIVATE OpenSSL::Crypto)
endif()

if(YW_TESTS)
  # The bundled tests are named after their sources.
  foreach(kind unit e2e)
    file(GLOB sources CONFIGURE_DEPENDS ${panel_dir}/test/${kind}/*.test.ts)
    set(panel_${kind}_tests)
    foreach(source ${sources})
      get_filename_component(name ${source} NAME_WE)
      list(APPEND panel_${kind}_tests ${panel_out}/tests/${kind}/${name}.test.mjs)
    endforeach()
  endforeach()
  add_test(NAME panel_types COMMAND ${panel_dir}/node_modules/.bin/tsc --noEmit -p ${panel_dir})
  add_test(NAME panel_unit COMMAND ${YW_NODE} --test --test-reporter=spec ${panel_unit_tests})
  set_tests_properties(panel_types panel_unit PROPERTIES TIMEOUT 120)
  # In Chromium against the running service; screenshots land in the build folder.
  add_test(NAME panel_e2e COMMAND ${PROJECT_SOURCE_DIR}/scripts/own-network ${YW_NODE} --test --test-concurrency=1 --test-reporter=spec ${panel_e2e_tests})
  yw_test_cost(panel_e2e panel_e2e_cost)
  set_tests_properties(panel_e2e PROPERTIES TIMEOUT 600 COST ${panel_e2e_cost}
    ENVIRONMENT "YW_EXECUTABLE=$<TARGET_FILE:yarro-wells>;YW_ARTIFACTS=${panel_out}/artifacts;YW_FAKE_AGENT=${PROJECT_SOURCE_DIR}/tests/fakes/fake_agent.py;YW_PAIR_PHONE=$<TARGET_FILE:yw_pair_phone>")
endif()
