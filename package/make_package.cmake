# Lays out the Octave package in STAGE_DIR/PACKAGE_NAME and packs it into
# TARBALL:  DESCRIPTION COPYING INDEX  inst/NAME.m  src/Makefile
#           src/host/*  src/distance/*  src/bitgap/*  src/nearcodes/*  src/nearcodes_merge/*
#           src/nearcodes_knn/*  src/nearcodes_eval/*
# Run by `cmake -P` with SOURCE_DIR, PACKAGE_DIR, PACKAGE_NAME, STAGE_DIR and
# TARBALL defined.
set(root ${STAGE_DIR}/${PACKAGE_NAME})
file(REMOVE_RECURSE ${STAGE_DIR})
file(MAKE_DIRECTORY ${root}/inst ${root}/src)

file(COPY ${PACKAGE_DIR}/DESCRIPTION ${PACKAGE_DIR}/INDEX DESTINATION ${root})
configure_file(${SOURCE_DIR}/LICENSE ${root}/COPYING COPYONLY)
configure_file(${PACKAGE_DIR}/Makefile ${root}/src/Makefile COPYONLY)
file(COPY ${SOURCE_DIR}/host ${SOURCE_DIR}/distance DESTINATION ${root}/src)
foreach(extension bitgap nearcodes nearcodes_merge nearcodes_knn nearcodes_eval)
  file(GLOB sources ${SOURCE_DIR}/${extension}/*.cpp ${SOURCE_DIR}/${extension}/*.c
                    ${SOURCE_DIR}/${extension}/*.h ${SOURCE_DIR}/${extension}/shared_sources)
  file(COPY ${sources} DESTINATION ${root}/src/${extension})
  file(COPY ${SOURCE_DIR}/${extension}/${extension}.m DESTINATION ${root}/inst)
endforeach()

file(REMOVE ${TARBALL})
execute_process(COMMAND ${CMAKE_COMMAND} -E tar czf ${TARBALL} ${PACKAGE_NAME}
                WORKING_DIRECTORY ${STAGE_DIR} RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "packing ${TARBALL} failed: ${status}")
endif()
