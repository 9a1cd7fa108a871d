// The entry points are defined in the image store core; this library exports them alone.
