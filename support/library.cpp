// The shared library is assembled from the host, support and state layers;
// this file only gives the link a source of its own.
