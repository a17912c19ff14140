// The plug-in module: the cleanup from qazu_core, whole, exporting only the
// names in plugin/qazu.map.
