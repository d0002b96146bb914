# The same ten million steps as steps.qel.
def steps(n):
    x = 0
    i = 0
    while i < n:
        x = i
        i += 1
    return x


print(steps(10000000))
