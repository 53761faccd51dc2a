"""Relays that share one PostgreSQL database, and the throwaway servers
the cluster's tests run against."""


def test_each_database_of_a_server_is_separate(postgres):
    first, second = postgres.create_database(), postgres.create_database()
    assert first != second
    postgres.psql("CREATE TABLE marks (name text); INSERT INTO marks VALUES ('first')", first)
    postgres.psql("CREATE TABLE marks (name text)", second)
    assert postgres.psql("SELECT name FROM marks", first) == [("first",)]
    assert postgres.psql("SELECT name FROM marks", second) == []


def test_a_private_server_comes_back_at_its_uri_with_its_data(private_postgres):
    pg = private_postgres()
    uri = pg.create_database()
    pg.psql("CREATE TABLE marks (name text, n int); INSERT INTO marks VALUES ('kept', 1), (NULL, 2)", uri)
    admin_uri = pg.admin_uri
    pg.stop()
    assert not pg.accepting()
    pg.stop()  # stopping a stopped server is harmless
    pg.start()
    assert pg.admin_uri == admin_uri
    assert pg.psql("SELECT name, n FROM marks ORDER BY n", uri) == [("kept", "1"), ("", "2")]
