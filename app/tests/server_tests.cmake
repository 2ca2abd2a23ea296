# end-to-end tests of chatroom-server
