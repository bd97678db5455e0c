# What an installation holds: the shipped libraries, the transport modules,
# the programs, the message catalogue and the public headers, laid out as the
# stage is (bin/, lib/, msg/, include/zvo/). Test modules, test programs,
# benches and fuzz targets are built into the stage for the tests but are
# never installed.
include(GNUInstallDirs)

set(zvo_install_libs zvocs_r zvo_r zvochl_r)
set(zvo_install_modules dzocctca dzocctca_r dzocltca dzocltca_r dzocc62a dzocl62a)
set(zvo_install_programs kvqmd kvqm runkvchl runkvlsr runkvchi dzopcsea runkvsc dzorfdmp)

foreach(t ${zvo_install_libs} ${zvo_install_modules})
  if(TARGET ${t})
    install(TARGETS ${t} LIBRARY DESTINATION lib)
  endif()
endforeach()
foreach(t ${zvo_install_programs})
  if(TARGET ${t})
    install(TARGETS ${t} RUNTIME DESTINATION bin)
  endif()
endforeach()
install(FILES ${ZVO_STAGE}/msg/dzo.cat DESTINATION msg)
install(DIRECTORY ${PROJECT_SOURCE_DIR}/include/zvo DESTINATION include FILES_MATCHING PATTERN "*.h")

# pkg-config files for programs of the product's own built against the
# queue API (zvo) and against the channel library (zvochl).
foreach(pc zvo zvochl)
  configure_file(${PROJECT_SOURCE_DIR}/cmake/${pc}.pc.in ${CMAKE_BINARY_DIR}/pkgconfig/${pc}.pc @ONLY)
  install(FILES ${CMAKE_BINARY_DIR}/pkgconfig/${pc}.pc DESTINATION lib/pkgconfig)
endforeach()
