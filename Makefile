# The end-to-end benchmark as one command, as root: `make bench`, or for
# example `make bench ARGS=--quick`. scripts/bench.sh installs what is
# missing, builds the release configuration and explains its options
# (`scripts/bench.sh --help`).
.PHONY: bench
bench:
	scripts/bench.sh $(ARGS)
