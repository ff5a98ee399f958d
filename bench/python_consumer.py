#!/usr/bin/python3
"""nfq-python: the Python module as a consumer in the end-to-end benchmark,
beside the reference and the library consumers, with their command line,
readiness line and report, so the driver treats it alike.

    python_consumer.py [--rcvbuf BYTES] [--gso] [--queue-length N] QUEUE...

Each queue is served by the loop a Python user writes first:

    for packet in queue:
        packet.accept()

on the main thread for one queue, on a thread of its own for each of
several (the main thread then waits for the stop). It ends at SIGINT,
SIGTERM or the end of standard input and prints "received=N accepted=N
verdict_failures=0" from the queues' own counts, so that the loop counts
nothing itself. --queue-length is the kernel queue's limit (default 100, the
reference's); --rcvbuf sets each socket's receive buffer (default: the
library sizes it for a full queue); --gso queues GSO packets whole.
PYTHONPATH names the build's module (scripts/bench.sh sets it).
"""

import argparse
import signal
import sys
import threading

import nfqueue

STOPS = {signal.SIGINT, signal.SIGTERM}


def serve(queue):
    for packet in queue:
        packet.accept()


def serve_on_a_thread(queue):
    # The stop signals go to the main thread, which waits for them.
    signal.pthread_sigmask(signal.SIG_BLOCK, STOPS)
    serve(queue)


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--rcvbuf", type=int, default=0)
    parser.add_argument("--gso", action="store_true")
    parser.add_argument("--queue-length", type=int, default=100)
    parser.add_argument("queues", type=int, nargs="+")
    args = parser.parse_args()
    signal.signal(signal.SIGTERM, signal.default_int_handler)
    queues = [nfqueue.Queue(number, queue_length=args.queue_length, gso=args.gso, receive_buffer=args.rcvbuf)
              for number in args.queues]
    print(f"ready queues={','.join(str(queue.number) for queue in queues)}", flush=True)
    try:
        if len(queues) == 1:
            serve(queues[0])
        else:
            threads = [threading.Thread(target=serve_on_a_thread, args=(queue,)) for queue in queues]
            for thread in threads:
                thread.start()
            # Until the end of standard input or a stop signal.
            sys.stdin.buffer.read()
    except KeyboardInterrupt:
        pass
    for queue in queues:
        queue.interrupt()
    if len(queues) > 1:
        for thread in threads:
            thread.join()
    received = sum(queue.stats.received for queue in queues)
    print(f"received={received} accepted={received} verdict_failures=0", flush=True)


if __name__ == "__main__":
    main()
