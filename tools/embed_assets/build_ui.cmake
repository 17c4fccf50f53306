# Runs the front-end build into OUT_DIR; fails with a clear message when the ui's
# dependencies were never installed.
if(NOT EXISTS "${UI_DIR}/node_modules")
  message(FATAL_ERROR "ui/node_modules is missing: run scripts/bootstrap (it runs `npm ci` in ui/) before building")
endif()
find_program(NPM npm)
if(NOT NPM)
  message(FATAL_ERROR "npm was not found: run scripts/bootstrap to install Node.js")
endif()
execute_process(
  COMMAND ${NPM} run build -- --outDir "${OUT_DIR}" --emptyOutDir
  WORKING_DIRECTORY "${UI_DIR}"
  RESULT_VARIABLE result)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "the web interface build failed (npm run build in ui/)")
endif()
file(TOUCH "${STAMP}")
