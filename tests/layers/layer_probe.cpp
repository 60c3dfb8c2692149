// Asks whether one header is in reach through exactly the include folders
// that the library this probe links gives it; the layer tests build it to
// show which headers a layer can reach and which it cannot. It asks and does
// not include, so a header in reach that fails for its own reasons cannot pass
// for one out of reach.
#if !__has_include(PROBE_HEADER)
#error "the header is out of reach of the library this probe links"
#endif
