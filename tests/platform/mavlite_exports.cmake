# What libmavlite exports: exactly the API of its four headers, the one the host's own library
# has too. Anything more is an internal a plug-in could come to rely on and then fail to load
# against the host's library; anything less is an export macro lost.
#   cmake -DNM=nm -DLIBRARY=libmavlite.so.1 -P mavlite_exports.cmake

# kpluginssettings.h and kcommonsettings.h: the class, its meta-object and its run-time type.
set(documented)
foreach(class KPluginsSettings KCommonSettings)
    list(APPEND documented
        "${class}::${class}(QSettings::Scope, QObject*)"
        "${class}::~${class}()"
        "${class}::metaObject() const"
        "${class}::qt_metacast(char const*)"
        "${class}::qt_metacall(QMetaObject::Call, int, void**)"
        "${class}::staticMetaObject"
        "typeinfo for ${class}"
        "typeinfo name for ${class}"
        "vtable for ${class}")
endforeach()
# ulxinfo.h and ulxi18n.h.
list(APPEND documented "ulx::info::version()" "ulx::i18n::userLanguages(bool)")

if(NOT NM OR NOT LIBRARY)
    message(FATAL_ERROR "usage: cmake -DNM=nm -DLIBRARY=libmavlite.so.1 -P mavlite_exports.cmake")
endif()
execute_process(COMMAND ${NM} -DC --defined-only ${LIBRARY}
    OUTPUT_VARIABLE listing RESULT_VARIABLE status ERROR_VARIABLE errors)
if(NOT status EQUAL 0)
    message(FATAL_ERROR "${NM} failed on ${LIBRARY}: ${errors}")
endif()

string(REPLACE "\n" ";" lines "${listing}")
set(exported)
foreach(line IN LISTS lines)
    # "ADDRESS TYPE NAME"; absolute symbols without an address are the linker's own.
    if(line MATCHES "^[0-9a-fA-F]+ [A-Za-z] (.+)$")
        list(APPEND exported "${CMAKE_MATCH_1}")
    endif()
endforeach()
list(REMOVE_DUPLICATES exported)

set(undocumented ${exported})
list(REMOVE_ITEM undocumented ${documented})
set(missing ${documented})
list(REMOVE_ITEM missing ${exported})
if(undocumented OR missing)
    list(JOIN undocumented "\n  " undocumentedText)
    list(JOIN missing "\n  " missingText)
    message(FATAL_ERROR "${LIBRARY} exports what its headers do not document:\n  ${undocumentedText}\n"
                        "and does not export this documented API:\n  ${missingText}")
endif()
list(LENGTH exported count)
message(STATUS "${LIBRARY}: ${count} exported names, all documented")
