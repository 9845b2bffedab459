# write_if_changed(path text): writes text to path unless the file holds it already, so a
# generated source whose inputs did not change rebuilds nothing. For scripts run with -P.
function(write_if_changed path text)
  if(EXISTS ${path})
    file(READ ${path} old)
    if(old STREQUAL text)
      return()
    endif()
  endif()
  file(WRITE ${path} "${text}")
endfunction()
