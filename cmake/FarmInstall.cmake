# The installation: programs, library, language files, web files, the example client, and
# what a client program builds against (headers, the Conduit client libraries, pkg-config
# files). Included at the end of the top-level CMakeLists.txt, when every target exists.
#
#   <root>/libfarmcore.so
#   <root>/queuewarden nodewarden manager server monitor tasksubmit removalkit
#   <root>/Adapters/taskrunner
#   <root>/lan/<LAN>/...            language files
#   <root>/cfg/...                  the Conduit gateway's configuration samples
#   <root>/Network/html/...         the manager's web pages
#   <root>/cgi-bin/farmview         the web monitor (CGI), with <root>/web/quillstone/ (style
#                                   sheets and images, for the web server's document root)
#   <root>/examples/followjob       the example client of "Writing a client", with its source
#   <root>/include/quillstone/...   headers of the client API (by their source paths)
#   <root>/include/quillstone/conduit/...   headers of the Conduit client and its base
#   <root>/lib/libconduit_client.a lib/libconduit_base.a
#   <root>/lib/pkgconfig/quillstone.pc quillstone-conduit.pc
#
# The pkg-config files find the root from their own folder (${pcfiledir}), so one file serves
# every prefix and a DESTDIR copy moved into place.

install(TARGETS farmcore LIBRARY DESTINATION .)

# Programs at the root: each finds libfarmcore.so beside itself.
foreach(_p IN ITEMS queuewarden nodewarden manager server monitor tasksubmit removalkit)
  if(TARGET ${_p})
    get_target_property(_rpath ${_p} INSTALL_RPATH)
    if(NOT _rpath)
      set_target_properties(${_p} PROPERTIES INSTALL_RPATH "$ORIGIN")
    endif()
    install(TARGETS ${_p} RUNTIME DESTINATION .)
  endif()
endforeach()
if(TARGET taskrunner)
  install(TARGETS taskrunner RUNTIME DESTINATION Adapters)
endif()

install(DIRECTORY resources/lan/ DESTINATION lan)
# The Conduit gateway's samples: the manager copies them into its network folder once.
install(DIRECTORY resources/cfg/ DESTINATION cfg)
install(DIRECTORY resources/html/ DESTINATION Network/html)

# The web monitor: the CGI program in a folder of its own (the web server's cgi-bin), the
# pages' style sheets and images for the web server's document root.
if(TARGET farmview)
  set_target_properties(farmview PROPERTIES INSTALL_RPATH "$ORIGIN/..")
  install(TARGETS farmview RUNTIME DESTINATION cgi-bin)
  install(DIRECTORY resources/web/quillstone/ DESTINATION web/quillstone)
endif()

# The example client, and its source as the README shows it.
if(TARGET followjob)
  set_target_properties(followjob PROPERTIES INSTALL_RPATH "$ORIGIN/..")
  install(TARGETS followjob RUNTIME DESTINATION examples)
  install(FILES examples/client/followjob.cpp DESTINATION examples)
endif()

# Headers of the client API: the layers it is made of, by their paths from the source root
# (a client includes "clientapi/apifactory.h" as the README does).
foreach(_d IN ITEMS foundation transport datamodel clientapi)
  install(DIRECTORY ${_d}/ DESTINATION include/quillstone/${_d} FILES_MATCHING PATTERN "*.h")
endforeach()
# The Conduit client: its API headers and its base library's headers in one folder, as the
# client's sources include them ("ConduitClient.h", "osal/CoException.h").
install(DIRECTORY common/src/base/ DESTINATION include/quillstone/conduit FILES_MATCHING PATTERN "*.h")
install(DIRECTORY conduit/src/client/api/ DESTINATION include/quillstone/conduit FILES_MATCHING PATTERN "*.h"
        PATTERN "*Internal.h" EXCLUDE)
install(TARGETS conduit_client conduit_base ARCHIVE DESTINATION lib)
install(FILES cmake/quillstone.pc cmake/quillstone-conduit.pc DESTINATION lib/pkgconfig)

# What the installation holds and nothing else (no test): `cmake --build build --target
# deliverables` before `cmake --install build`.
add_custom_target(deliverables)
foreach(_t IN ITEMS farmcore queuewarden nodewarden manager server monitor tasksubmit removalkit taskrunner farmview
                    followjob conduit_client conduit_base)
  if(TARGET ${_t})
    add_dependencies(deliverables ${_t})
  endif()
endforeach()
