#!/usr/bin/python3
"""The peer's side of compare.sh: one run of a shape through a dynamic
shovel (ack-mode on-confirm) from queue src of node 1 to queue dst of node 2.

  shovel_shapes.py PEERDIR PORT1 PORT2 RABBITMQCTL drain|stream p|n N SIZE

drain: N messages published with confirms into src, then the shovel set,
timed from the first message on dst until dst holds N.
stream: the shovel set on the empty src, a consumer on dst (manual acks,
every 50, prefetch 1000), then N messages published with confirms; timed
from the first publish to the last message consumed.
Prints "rate=R" last (messages per second), or exits non-zero."""
import subprocess, sys, threading, time

peer, p1, p2, ctl, shape, kind, n, size = sys.argv[1:9]
sys.path.insert(0, peer)
from rmqbench import params, reset_queues, run_publish, wait_depth  # noqa: E402
import pika  # noqa: E402

p1, p2, n, size, persistent = int(p1), int(p2), int(n), int(size), kind == 'p'
spec = ('{"src-protocol":"amqp091","src-uri":"amqp://","src-queue":"src","dest-protocol":"amqp091",'
        f'"dest-uri":"amqp://guest:guest@127.0.0.1:{p2}","dest-queue":"dst","ack-mode":"on-confirm"}}')


def shovel(on):
    if on:
        subprocess.run([ctl, 'set_parameter', 'shovel', 'cb', spec], check=True, stdout=subprocess.DEVNULL)
    else:
        subprocess.run([ctl, 'clear_parameter', 'shovel', 'cb'], stdout=subprocess.DEVNULL)


reset_queues(p1, p2)
time.sleep(0.5)
if shape == 'drain':
    pr, t_first, t_pub = run_publish(p1, 'src', n, persistent, 1000, size)
    pr.join()
    res = {}
    w = threading.Thread(target=lambda: res.update(zip(('d', 't', 'nz'), wait_depth(p2, 'dst', n, timeout=600))))
    w.start()
    time.sleep(0.3)
    shovel(True)
    w.join()
    shovel(False)
    if res['d'] < n or not res['nz']:
        sys.exit(f"drain incomplete: {res['d']} of {n}")
    print(f"rate={res['d'] / (res['t'] - res['nz']):.0f}")
else:
    shovel(True)
    c = pika.BlockingConnection(params(p2))
    ch = c.channel()
    ch.basic_qos(prefetch_count=1000)
    got = [0]
    t_last = [0.0]

    def on_message(chan, method, props, body):
        got[0] += 1
        if got[0] % 50 == 0 or got[0] == n:
            chan.basic_ack(method.delivery_tag, multiple=True)
        if got[0] >= n:
            t_last[0] = time.monotonic()
            chan.stop_consuming()

    ch.basic_consume('dst', on_message)
    time.sleep(0.5)
    pr, t_first, t_pub = run_publish(p1, 'src', n, persistent, 1000, size)
    deadline = threading.Timer(600, lambda: c.add_callback_threadsafe(ch.stop_consuming))
    deadline.start()
    ch.start_consuming()
    deadline.cancel()
    pr.join()
    c.close()
    shovel(False)
    if got[0] < n:
        sys.exit(f"stream incomplete: {got[0]} of {n}")
    print(f"rate={n / (t_last[0] - t_first.value):.0f}")
