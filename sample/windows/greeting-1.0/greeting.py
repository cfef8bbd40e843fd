def message():
    return "hello from greeting 1.0"
