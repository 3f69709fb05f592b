# numpy and pytest for the tests that run Python with them: the Python's own when it has both, else
# the pins of python_requirements.txt, installed by pip into this build tree at configure time
# (again only when the pins change; pip's cache is not used). Sets mavo_python_modules: the folder
# those tests put first on PYTHONPATH, empty when the Python's own serve or pip could not install.
set(mavo_python_requirements ${CMAKE_CURRENT_SOURCE_DIR}/python_requirements.txt)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${mavo_python_requirements})
set(mavo_python_modules)
execute_process(COMMAND ${Python3_EXECUTABLE} -c "import numpy, pytest"
                RESULT_VARIABLE own_modules OUTPUT_QUIET ERROR_QUIET)
if(NOT own_modules EQUAL 0)
  set(folder ${CMAKE_BINARY_DIR}/python-deps)
  set(stamp ${folder}/python_requirements.txt)
  file(READ ${mavo_python_requirements} pins)
  set(installed_pins)
  if(EXISTS ${stamp})
    file(READ ${stamp} installed_pins)
  endif()
  if(NOT installed_pins STREQUAL pins)
    message(STATUS "Installing the tests' numpy and pytest (tests/python_requirements.txt) into ${folder}")
    file(REMOVE_RECURSE ${folder})
    execute_process(COMMAND ${Python3_EXECUTABLE} -m pip install --quiet --no-cache-dir
                            --disable-pip-version-check --target ${folder} -r ${mavo_python_requirements}
                    RESULT_VARIABLE pip_status ERROR_VARIABLE pip_said)
    if(pip_status EQUAL 0)
      file(COPY_FILE ${mavo_python_requirements} ${stamp})
    else()
      string(STRIP "${pip_said}" pip_said)
      message(WARNING "digest_vectors_match_reference (numpy) and python_package (pytest) will be "
                      "skipped if ${Python3_EXECUTABLE} lacks their module: pip could not install "
                      "tests/python_requirements.txt: ${pip_said}")
    endif()
  endif()
  if(EXISTS ${stamp})
    set(mavo_python_modules ${folder})
  endif()
endif()
