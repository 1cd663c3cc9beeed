# Where `cmake --install` puts the plugin: included by the install step
# before the plugin is copied (SENVORA_GST_STEP=where) and after it
# (SENVORA_GST_STEP=done), so that the prefix is the one given at install
# time, not only the configured one.
#
# With GStreamer's own prefix (/usr on Debian) the plugin goes into
# GStreamer's plugin directory (`pkg-config --variable=pluginsdir
# gstreamer-1.0`); with any other prefix into <prefix>/<libdir>/gstreamer-1.0,
# and the GST_PLUGIN_PATH that makes GStreamer look there is printed.
# DESTDIR is honoured. The installed plugin finds the installed libsenvora
# through a run path relative to its own folder.
#
# Set by the install step: SENVORA_GST_SYSTEM_PREFIX and
# SENVORA_GST_SYSTEM_PLUGINS_DIR (GStreamer's), SENVORA_GST_LIBDIR (the
# library's install directory, relative to the prefix or absolute),
# SENVORA_GST_SKIP_RPATH (true when the build installs without run paths,
# as a distribution package does: its libraries are where the loader looks).
# Sets SENVORA_GST_PLUGIN_SUBDIR: the plugin's folder relative to the prefix.
set(_prefix "${CMAKE_INSTALL_PREFIX}")
string(REGEX REPLACE "(.)/+$" "\\1" _prefix "${_prefix}")
if(IS_ABSOLUTE "${SENVORA_GST_LIBDIR}")
  set(_libdir "${SENVORA_GST_LIBDIR}")
else()
  set(_libdir "${_prefix}/${SENVORA_GST_LIBDIR}")
endif()
set(_searched FALSE)
set(_dir "${_libdir}/gstreamer-1.0")
if(_prefix STREQUAL SENVORA_GST_SYSTEM_PREFIX AND SENVORA_GST_SYSTEM_PLUGINS_DIR)
  set(_dir "${SENVORA_GST_SYSTEM_PLUGINS_DIR}")
  set(_searched TRUE)
endif()
file(RELATIVE_PATH SENVORA_GST_PLUGIN_SUBDIR "${_prefix}" "${_dir}")

if(SENVORA_GST_STEP STREQUAL "done")
  file(RELATIVE_PATH _rel "${_dir}" "${_libdir}")
  string(REGEX REPLACE "/+$" "" _rel "${_rel}")
  if(_rel STREQUAL "")
    set(_rel ".")
  endif()
  if(NOT SENVORA_GST_SKIP_RPATH)
    file(RPATH_SET FILE "$ENV{DESTDIR}${_dir}/${SENVORA_GST_PLUGIN_NAME}" NEW_RPATH "$ORIGIN/${_rel}")
  endif()
  if(NOT _searched)
    message(STATUS "GStreamer does not search ${_dir}; to use senvorasrc from there, set GST_PLUGIN_PATH=${_dir}")
  endif()
endif()
