-- create_project_documents: the documents of the projects (uploaded files and online documents)
DROP TABLE IF EXISTS `project_documents`;
