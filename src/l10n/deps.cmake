# The language tables are one initialiser of some 4,500 string pairs; the optimiser spends minutes on
# it (and gains nothing: the tables are built once, at the first lookup), so that file is compiled
# without optimisation.
set_source_files_properties(${CMAKE_CURRENT_SOURCE_DIR}/l10n/l10n.cpp PROPERTIES COMPILE_OPTIONS "-O0")
