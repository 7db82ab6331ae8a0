// Core unit tests: see the files next to this one.
