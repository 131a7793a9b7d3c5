// The stand-in host's MAT-file library (libmat.so).  The extensions link it
// as they link the real host's, and call none of it, so it defines nothing.
