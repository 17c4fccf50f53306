"""Stand-in backend for tests and demos: the HTTP service the shell starts and watches."""
