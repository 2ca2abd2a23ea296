# tests of two chatroom processes
