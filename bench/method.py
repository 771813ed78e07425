# Method-call benchmark: the program of method.zot.
class Base:
    def __init__(self):
        self.count = 0
        i = 0
        while i < 1000000:
            self.bump(1)
            i += 1
    def bump(self, k):
        pass

class Counter(Base):
    def bump(self, k):
        self.count = self.count + k

c = Counter()
print(c.count)
